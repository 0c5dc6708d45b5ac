#include "pakmill/animtex.h"

namespace pakmill {

// Not written yet: nothing converts.
std::unique_ptr<TStream> ConvertAnimTexture(TStream&, std::string_view, const TConvertContext&) { return nullptr; }

}  // namespace pakmill
