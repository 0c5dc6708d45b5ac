// A registry as the program uses it: the volume factories in the order the registry asks them,
// and the disk look-up directories. The program sets up the run's registry so before the
// driver gets control, and the animated-texture converter one for each package it mounts.
//
// Thread safety: SetUpRegistry fills the registry it is given, before any other thread uses it.
#pragma once

#include "sfs/sfs.h"

namespace pakmill {

void SetUpRegistry(TSFSRegistry& registry);

}  // namespace pakmill
