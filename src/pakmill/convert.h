// What the image converters need from the run: where to print, which imaging state to use,
// whether "--aggressive" is on, and what guards the volume registry when workers share it.
#pragma once

#include <mutex>

#include "imaging/imaging.h"
#include "pakmill/console.h"

namespace pakmill {

struct TConvertContext {
  TConsole& console;
  TImagingState& imaging;
  bool aggressivePng = false;
  // The process-wide volume registry is not made for concurrent use: when several workers
  // convert, the animated-texture converter holds this while it mounts and reads a package.
  std::mutex* registryLock = nullptr;
};

}  // namespace pakmill
