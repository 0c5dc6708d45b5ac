// Process start-up: the volume factories in the order the registry asks them, and the disk
// look-up directories. Runs once, before the driver gets control.
#pragma once

#include "sfs/sfs.h"

namespace pakmill {

void InitSubsystems(TSFSRegistry& registry);

}  // namespace pakmill
