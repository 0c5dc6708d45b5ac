// Re-encoding an image resource as PNG (or APNG when it holds several images).
//
// Thread safety: a conversion touches only its arguments and the context's console and imaging
// state, so conversions with different contexts run at once (convert.h).
#pragma once

#include <memory>
#include <string>

#include "pakmill/convert.h"
#include "shared/stream.h"

namespace pakmill {

// A new memory stream at position 0 holding the PNG/APNG, owned by the caller; or nullptr when
// the data is not a loadable image or cannot be written (nothing is printed). For data that an
// image format recognises but that cannot be converted, `failure` (when given) receives why,
// as a phrase for a warning ("its TGA data cannot be decoded ..."); it stays empty for data
// that is no image at all.
std::unique_ptr<TStream> RecompressImageToPng(TStream& ist, const TConvertContext& ctx, std::string* failure = nullptr);

}  // namespace pakmill
