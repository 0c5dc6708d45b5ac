// The start-up the converters' tests need: the volume factories registered with the process-wide
// registry, in the order the program registers them (PACK/SPAK first, then ZIP/KVWAD).
#pragma once

#include <memory>

#include "sfs/sfs.h"
#if __has_include("sfs/sfsPlainFS.h")
#include "sfs/sfsPlainFS.h"
#define PAKMILL_TEST_HAVE_PLAINFS 1
#endif
#if __has_include("sfs/sfsZipFS.h")
#include "sfs/sfsZipFS.h"
#define PAKMILL_TEST_HAVE_ZIPFS 1
#endif

namespace pakmill::testsupport {

inline void EnsureSubsystems() {
  static const bool done = [] {
    auto& reg = sfsRegistry();
    if (reg.Factories().empty()) {
#ifdef PAKMILL_TEST_HAVE_PLAINFS
      reg.RegisterVolumeFactory(std::make_unique<TSFSPlainVolumeFactory>());
#endif
#ifdef PAKMILL_TEST_HAVE_ZIPFS
      reg.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
#endif
    }
    return true;
  }();
  (void)done;
}

}  // namespace pakmill::testsupport
