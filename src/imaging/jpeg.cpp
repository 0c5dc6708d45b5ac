#include "imaging/codec.h"

namespace pakmill::imaging {

// Not written yet: nothing loads.
bool LoadJpeg(TBytes, TImagingState&, bool, std::vector<TImageData>&) { return false; }

}  // namespace pakmill::imaging
