// What the image converters need from the run: where to print, which imaging state to use,
// whether "--aggressive" is on, and what guards the volume registry when workers share it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "shared/stream.h"

namespace pakmill {

struct TConvertContext {
  TConsole& console;
  TImagingState& imaging;
  bool aggressivePng = false;
  // The process-wide volume registry is not made for concurrent use: when several workers
  // convert, the animated-texture converter holds this while it mounts and reads a package.
  std::mutex* registryLock = nullptr;
};

// What both converters end with: `images` as one PNG (an APNG when there are several) at the
// highest compression level, with the adaptive filter choice under "--aggressive"; the stream
// is at position 0. nullptr when saving fails.
std::unique_ptr<TStream> SaveAsPng(const std::vector<TImageData>& images, const TConvertContext& ctx);

}  // namespace pakmill
