// The start-up the converters' tests need: the program's own (volume factories in their order,
// disk look-up directories), run once on the process-wide registry.
#pragma once

#include "pakmill/startup.h"
#include "sfs/sfs.h"

namespace pakmill::testsupport {

inline void EnsureSubsystems() {
  if (sfsRegistry().Factories().empty()) InitSubsystems(sfsRegistry());
}

}  // namespace pakmill::testsupport
