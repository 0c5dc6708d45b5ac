#include "imaging/codec.h"

namespace pakmill::imaging {

// Not written yet: nothing loads.
bool LoadPnm(TBytes, TImagingState&, bool, std::vector<TImageData>&) { return false; }

}  // namespace pakmill::imaging
