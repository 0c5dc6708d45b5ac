#include "pakmill/detectext.h"

namespace pakmill {

// Not written yet: names are kept.
std::string DetectExt(std::string_view name, TStream&) { return std::string(name); }

}  // namespace pakmill
