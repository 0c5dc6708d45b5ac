#include "imaging/codec.h"

namespace pakmill::imaging {

// Not written yet.
bool SavePng(TStream&, const std::vector<TImageData>&, TImagingState&) { return false; }

}  // namespace pakmill::imaging
