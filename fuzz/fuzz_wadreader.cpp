// The resource reader over an arbitrary archive held in memory: mount, then the look-ups the
// animated-texture converter makes.
#include <memory>
#include <vector>

#include "support.h"
#include "sfs/sfs.h"
#include "sfs/sfsPackFS.h"
#include "sfs/sfsZipFS.h"
#include "shared/errors.h"
#include "sfs/wadreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pakmill;
  fuzz::FuzzInit();
  TSFSRegistry registry;
  registry.RegisterVolumeFactory(std::make_unique<TSFSPackVolumeFactory>());
  registry.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
  registry.Settings().sfsDiskEnabled = false;
  {
    TWADFile wad(registry);
    if (!wad.ReadMemory(data, static_cast<uint32_t>(size))) return 0;
    for (const char* name : {"TEXT/ANIM", "TEXTURES/fire.png", "ANIM", "a\\b", ".png", "TEXTURES/"}) {
      std::vector<uint8_t> block;
      int32_t len = 0;
      try {
        (void)wad.GetResource(name, block, len, true);
      } catch (const EPakmillError&) {
      }
    }
  }
  // Freeing the reader must release the in-memory volume.
  for (const auto& rec : registry.Volumes()) {
    if (rec) __builtin_trap();
  }
  return 0;
}
