// What the image converters need from the run: where to print, which imaging state to use, and
// whether "--aggressive" is on.
#pragma once

#include "imaging/imaging.h"
#include "pakmill/console.h"

namespace pakmill {

struct TConvertContext {
  TConsole& console;
  TImagingState& imaging;
  bool aggressivePng = false;
};

}  // namespace pakmill
