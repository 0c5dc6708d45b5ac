// Process start-up: the volume factories in the order the registry asks them, and the disk
// look-up directories. Runs once, before the driver gets control.
//
// Thread safety: InitSubsystems fills the registry it is given, before any other thread uses it.
#pragma once

#include "sfs/sfs.h"

namespace pakmill {

void InitSubsystems(TSFSRegistry& registry);

}  // namespace pakmill
