#include "pakmill/startup.h"

#include <memory>

#include "sfs/sfsPlainFS.h"
#include "sfs/sfsZipFS.h"
#include "shared/wadreader.h"

namespace pakmill {

void InitSubsystems(TSFSRegistry& registry) {
  // The order is behaviour: the registry asks the factories in the order they registered, and
  // an archive is tried as PACK/SPAK before ZIP and KVWAD.
  registry.RegisterVolumeFactory(std::make_unique<TSFSPlainVolumeFactory>());
  registry.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());  // ZIP, then KVWAD
  // Last: the resource reader's start-up replaces the registry's default disk directories.
  WadReaderStartup(registry);
}

}  // namespace pakmill
