// Re-encoding one image resource as PNG, or as APNG when the file holds several images (the
// composed frames of an animation, the mip-map levels of a texture).
#include "pakmill/pngrecomp.h"

#include <vector>

#include "imaging/imaging.h"

namespace pakmill {

std::unique_ptr<TStream> RecompressImageToPng(TStream& ist, const TConvertContext& ctx) {
  TImagingState& imaging = ctx.imaging;
  ist.SetPosition(0);

  // Whatever an earlier load or save of the run left (an animated texture's frame delays, another
  // image's resolution) must not end up in this file.
  imaging.Metadata().ClearMetaItems();
  imaging.Metadata().ClearMetaItemsForSaving();

  std::vector<TImageData> images;  // freed on every exit
  if (!LoadMultiImageFromStream(ist, images, imaging)) return nullptr;
  imaging.Metadata().CopyLoadedMetaItemsForSaving();

  return SaveAsPng(images, ctx);
}

}  // namespace pakmill
