// Animated-texture packages (a nested archive with a "TEXT/ANIM" description and a frame sheet
// under "TEXTURES/") to APNG.
//
// Thread safety: a conversion touches only its arguments and the context's console and imaging
// state, so conversions with different contexts run at once (convert.h).
#pragma once

#include <memory>
#include <string_view>

#include "pakmill/convert.h"
#include "shared/stream.h"

namespace pakmill {

// A new memory stream at position 0 holding the PNG/APNG, owned by the caller; or nullptr when
// the package is rejected (the reason printed as one line) or the image cannot be written.
// `wadSt` is read from 0 to its end and not freed. Stream and imaging failures pass through.
std::unique_ptr<TStream> ConvertAnimTexture(TStream& wadSt, std::string_view wadName, const TConvertContext& ctx);

}  // namespace pakmill
