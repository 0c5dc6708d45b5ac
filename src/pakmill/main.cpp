#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/pakmill.h"
#include "pakmill/startup.h"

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

// A descriptor among 0, 1 and 2 that the caller left closed would be the next file opened, and
// the progress text would be written into the archive (`pakmill x.wad >&-`). /dev/null takes
// each free place first.
void OccupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) continue;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OccupyClosedStandardDescriptors();
  KeepFreedMemoryForReuse();
  pakmill::TStdConsole console;
  try {
    pakmill::InitSubsystems(pakmill::sfsRegistry());
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = pakmill::RunPakmill(args, console);
    console.Flush();
    return status;
  } catch (const std::exception& e) {
    console.Diag(pakmill::FailureMessage(e));
    return 1;
  }
}
