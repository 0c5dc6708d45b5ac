// Colour names of the X Window System, for the text image formats that use them.
//
// Thread safety: reads a constant table; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace pakmill::imaging {

// The colour called `name` (case-insensitive, blanks ignored) as 0xRRGGBB; false for a name the
// X colour database does not have.
bool LookupX11Color(std::string_view name, uint32_t& rgb);

}  // namespace pakmill::imaging
