// What the image converters need from the run: where to print, which imaging state to use and
// whether "--aggressive" is on.
//
// Thread safety: a context and what it refers to belong to one worker; converters on different
// contexts run at once (they share no registry and no imaging state).
#pragma once

#include <memory>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "shared/stream.h"

namespace pakmill {

struct TConvertContext {
  TConsole& console;
  TImagingState& imaging;
  bool aggressivePng = false;
  bool smallestPng = false;  // "--best": the smallest PNG encoding, not the reference one
};

// What both converters end with: `images` as one PNG (an APNG when there are several) at the
// highest compression level, with the adaptive filter choice under "--aggressive" (or in the
// smallest encoding under "--best"); the stream is at position 0. nullptr when saving fails.
std::unique_ptr<TStream> SaveAsPng(const std::vector<TImageData>& images, const TConvertContext& ctx);

}  // namespace pakmill
