#include "pakmill/startup.h"

#include <memory>

#include "sfs/sfsPackFS.h"
#include "sfs/sfsZipFS.h"
#include "sfs/wadreader.h"

namespace pakmill {

void SetUpRegistry(TSFSRegistry& registry) {
  // The order is behaviour: the registry asks the factories in the order they registered, and
  // an archive is tried as PACK/SPAK before ZIP and KVWAD.
  registry.RegisterVolumeFactory(std::make_unique<TSFSPackVolumeFactory>());
  registry.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());  // ZIP, then KVWAD
  // Last: the resource reader's start-up replaces the registry's default disk directories.
  WadReaderStartup(registry);
}

}  // namespace pakmill
