// Re-encoding an image resource as PNG (or APNG when it holds several images).
#pragma once

#include <memory>

#include "pakmill/convert.h"
#include "shared/stream.h"

namespace pakmill {

// A new memory stream at position 0 holding the PNG/APNG, owned by the caller; or nullptr when
// the data is not a loadable image or cannot be written (nothing is printed).
std::unique_ptr<TStream> RecompressImageToPng(TStream& ist, const TConvertContext& ctx);

}  // namespace pakmill
