// Whatever the loaders produce, saved as PNG/APNG with the options the converters use.
#include <vector>

#include "support.h"
#include "imaging/imaging.h"
#include "shared/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pakmill;
  fuzz::FuzzInit();
  TImagingState state;
  state.SetOption(ImagingPNGLoadAnimated, 1);
  state.SetOption(ImagingGifLoadAnimated, 1);
  state.SetOption(ImagingPNGCompressLevel, 1);  // speed: the filter and chunk code is the target
  if (size > 0 && (data[0] & 1)) state.SetOption(ImagingPNGPreFilter, 6);
  std::vector<TImageData> images;
  try {
    state.Metadata().ClearMetaItems();
    state.Metadata().ClearMetaItemsForSaving();
    if (!LoadMultiImageFromMemory(fuzz::Bytes(data, size), images, state)) return 0;
    state.Metadata().CopyLoadedMetaItemsForSaving();
    TMemoryStream out;
    if (SaveMultiImageToStream("png", out, images, state)) {
      // What we wrote must load again.
      std::vector<TImageData> again;
      TImagingState fresh;
      fresh.SetOption(ImagingPNGLoadAnimated, 1);
      if (!LoadMultiImageFromMemory(out.Data(), again, fresh)) __builtin_trap();
    }
  } catch (const EMemoryBudgetError&) {
  }
  return 0;
}
