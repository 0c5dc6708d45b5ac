// Content detection: an extension for an extension-less resource, chosen by its content.
#pragma once

#include <string>
#include <string_view>

#include "shared/stream.h"

namespace pakmill {

// `name` is the entry's name without its path; `stream` is at position 0. Returns the name, or
// the name with an extension appended. The stream's position is left anywhere.
std::string DetectExt(std::string_view name, TStream& stream);

}  // namespace pakmill
