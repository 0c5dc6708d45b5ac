#include "pakmill/startup.h"

#include <memory>

#if __has_include("sfs/sfsPlainFS.h")
#include "sfs/sfsPlainFS.h"
#define PAKMILL_HAVE_PLAINFS 1
#endif
#if __has_include("sfs/sfsZipFS.h")
#include "sfs/sfsZipFS.h"
#define PAKMILL_HAVE_ZIPFS 1
#endif

namespace pakmill {

void InitSubsystems(TSFSRegistry& registry) {
  // The order is behaviour: the registry asks the factories in the order they registered, and
  // archives have always been tried as PACK/SPAK before ZIP and KVWAD.
#ifdef PAKMILL_HAVE_PLAINFS
  registry.RegisterVolumeFactory(std::make_unique<TSFSPlainVolumeFactory>());
#endif
#ifdef PAKMILL_HAVE_ZIPFS
  registry.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());  // ZIP, then KVWAD
#endif
  // The resource reader's unit looks for loose files next to the program only.
  registry.Settings().sfsDiskDirs = "<exedir>/data";
}

}  // namespace pakmill
