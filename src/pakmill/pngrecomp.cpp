// Re-encoding one image resource as PNG, or as APNG when the file holds several images (the
// composed frames of an animation, the mip-map levels of a texture).
#include "pakmill/pngrecomp.h"

#include <vector>

#include "imaging/imaging.h"
#include "shared/membudget.h"
#include "shared/utils.h"

namespace pakmill {

std::unique_ptr<TStream> RecompressImageToPng(TStream& ist, const TConvertContext& ctx, std::string* failure) {
  TImagingState& imaging = ctx.imaging;
  ist.SetPosition(0);

  // Whatever an earlier load or save of the run left (an animated texture's frame delays, another
  // image's resolution) must not end up in this file.
  imaging.Metadata().ClearMetaItems();
  imaging.Metadata().ClearMetaItemsForSaving();

  // The whole file in memory, as the loader takes it; held here so that a failure can say which
  // format recognised the data.
  const int64_t size = ist.Size();
  if (size <= 0) return nullptr;
  CheckMemoryBudget(size);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  ist.ReadBuffer(data.data(), size);

  std::vector<TImageData> images;  // freed on every exit
  if (!LoadMultiImageFromMemory(data, images, imaging)) {
    const std::string format = DetermineMemoryFormat(data);
    if (failure != nullptr && !format.empty()) {
      *failure = "its " + UpCaseStr1251(format) + " data cannot be decoded (it is damaged, cut short, or states " +
                 "sizes its data cannot hold)";
    }
    return nullptr;
  }
  data = {};
  imaging.Metadata().CopyLoadedMetaItemsForSaving();

  std::unique_ptr<TStream> png = SaveAsPng(images, ctx);
  if (!png && failure != nullptr) *failure = "the PNG writer cannot encode its image";
  return png;
}

}  // namespace pakmill
