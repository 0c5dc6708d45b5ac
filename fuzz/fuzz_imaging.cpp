// Every image loader, chosen by the first byte, over the rest of the input; the recognition test
// is skipped so each decoder sees bodies its signature check would not let through.
#include <vector>

#include "support.h"
#include "imaging/codec.h"
#include "shared/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pakmill;
  fuzz::FuzzInit();
  if (size < 1) return 0;
  const auto codecs = imaging::Codecs();
  const auto& codec = codecs[data[0] % codecs.size()];
  TImagingState state;
  state.SetOption(ImagingPNGLoadAnimated, 1);
  state.SetOption(ImagingGifLoadAnimated, 1);
  std::vector<TImageData> images;
  try {
    if (codec.Load(fuzz::Bytes(data + 1, size - 1), state, (data[0] & 0x80) == 0, images)) {
      for (const auto& img : images) {
        if (img.Width > 0 && img.Height > 0) {
          (void)GetPixel32(img, 0, 0);
          (void)GetPixel32(img, img.Width - 1, img.Height - 1);
        }
      }
    }
  } catch (const EMemoryBudgetError&) {
  }
  return 0;
}
