#include "imaging/imaging.h"

namespace pakmill {

// Not written yet.
TColor32Rec GetPixel32(const TImageData&, int32_t, int32_t) { return {}; }
void SetPixel32(TImageData&, int32_t, int32_t, TColor32Rec) {}
bool ConvertImage(TImageData&, TImageFormat) { return false; }

}  // namespace pakmill
