// The start-up the converters' tests need: the volume factories registered with the process-wide
// registry, in the order the program registers them (PACK/SPAK first, then ZIP/KVWAD).
#pragma once

#include <memory>

#include "sfs/sfs.h"
#include "sfs/sfsPlainFS.h"
#include "sfs/sfsZipFS.h"

namespace pakmill::testsupport {

inline void EnsureSubsystems() {
  static const bool done = [] {
    auto& reg = sfsRegistry();
    if (reg.Factories().empty()) {
      reg.RegisterVolumeFactory(std::make_unique<TSFSPlainVolumeFactory>());
      reg.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
    }
    return true;
  }();
  (void)done;
}

}  // namespace pakmill::testsupport
