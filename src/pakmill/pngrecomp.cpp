#include "pakmill/pngrecomp.h"

namespace pakmill {

// Not written yet: nothing converts.
std::unique_ptr<TStream> RecompressImageToPng(TStream&, const TConvertContext&) { return nullptr; }

}  // namespace pakmill
