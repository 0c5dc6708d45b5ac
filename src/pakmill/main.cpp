#include <malloc.h>
#ifdef __GLIBC__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/pakmill.h"
#include "pakmill/startup.h"
#include "platform/platform.h"

namespace {

// Entries' buffers of up to tens of MiB come and go by the thousand. By default glibc maps the
// larger ones afresh and hands them back at once, and the kernel clears every new page on first
// touch; keeping freed memory for the next entry avoids that. The peak stays what it was.
void KeepFreedMemoryForReuse() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

// glibc gives each thread that allocates an arena of its own and reserves 64 MiB of address
// space for each. Under an address-space limit (`ulimit -v`) a parallel run would spend the limit
// on those reservations and run out where one thread gets by: there the threads share one arena
// per 256 MiB of the limit.
void FitArenasToAddressSpaceLimit() {
#ifdef __GLIBC__
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur >> 28, 1, 64)));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  pakmill::platform::OccupyClosedStandardStreams();
  KeepFreedMemoryForReuse();
  FitArenasToAddressSpaceLimit();
  pakmill::TStdConsole console;
  try {
    // The process's registry, made once: the run mounts the input in it.
    pakmill::TSFSRegistry& registry = pakmill::sfsRegistry();
    pakmill::InitSubsystems(registry);
    pakmill::TImagingState imaging;
    const std::vector<std::string> args = pakmill::platform::Arguments(argc, argv);
    const int status = pakmill::RunPakmill(args, {registry, imaging, console});
    console.Flush();
    // Lost progress lines or listing are a failure too, told like any other.
    if (!console.OutError().empty()) {
      console.Diag("cannot write standard output: " + console.OutError());
      return 1;
    }
    return status;
  } catch (const std::exception& e) {
    console.Diag(pakmill::FailureMessage(e));
    return 1;
  }
}
