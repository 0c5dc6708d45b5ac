#include "pakmill/outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pakmill {

namespace {

// A read-write stream over a file descriptor it owns.
class TFdStream final : public TStream {
 public:
  explicit TFdStream(int fd) : FFd(fd) {}
  ~TFdStream() override {
    if (FFd >= 0) ::close(FFd);
  }
  int64_t Read(void* buf, int64_t count) override {
    if (count <= 0) return 0;
    for (;;) {
      const ssize_t n = ::read(FFd, buf, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
  int64_t Write(const void* buf, int64_t count) override {
    if (count <= 0) return 0;
    for (;;) {
      const ssize_t n = ::write(FFd, buf, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(FFd, static_cast<off_t>(offset), whence);
    if (r < 0) throw EStreamError("Stream seek error");
    return r;
  }
  int Fd() const { return FFd; }
  // Returns the errno of the first failing step, or 0.
  int SyncAndClose(mode_t mode, bool sync) {
    int err = 0;
    if (::fchmod(FFd, mode) != 0) err = errno;
    if (err == 0 && sync && ::fsync(FFd) != 0 && errno != EINVAL) err = errno;  // EINVAL: cannot sync
    const int fd = FFd;
    FFd = -1;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  }

 private:
  int FFd;
};

// The temporary file of the run in progress, removed when a signal ends the process: Ctrl-C,
// kill, a closed terminal, or a reader of standard output that went away (`pakmill x.wad | head`).
// Only async-signal-safe calls are used in the handler, on a path copied in advance.
char gTempPath[4096];
volatile sig_atomic_t gTempActive = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction gOldActions[std::size(kCleanupSignals)];

extern "C" void OnTerminate(int sig) {
  if (gTempActive) ::unlink(gTempPath);
  gTempActive = 0;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void ArmSignalCleanup(const std::string& path) {
  if (path.size() >= sizeof gTempPath) return;
  std::memcpy(gTempPath, path.c_str(), path.size() + 1);
  gTempActive = 1;
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) ::sigaction(kCleanupSignals[i], &sa, &gOldActions[i]);
}

void DisarmSignalCleanup() {
  if (!gTempActive) return;
  gTempActive = 0;
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) ::sigaction(kCleanupSignals[i], &gOldActions[i], nullptr);
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

[[noreturn]] void Fail(const std::string& what, const std::string& target, int err) {
  throw EPakmillError(what + " \"" + target + "\": " + std::strerror(err));
}

}  // namespace

TAtomicOutputFile::TAtomicOutputFile(std::string target) : FTarget(std::move(target)) {
  struct stat sb {};
  if (::stat(FTarget.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) Fail("cannot create output file", FTarget, EISDIR);
  const size_t slash = FTarget.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : FTarget.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? FTarget : FTarget.substr(slash + 1);
  // A long output name is shortened in the temporary name, which must fit the file system too.
  std::string tmpl = dir + "." + base.substr(0, 200) + ".pakmill-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) Fail("cannot create output file", FTarget, errno);
  FTempName = tmpl;
  FStream = std::make_unique<TFdStream>(fd);
  ArmSignalCleanup(FTempName);
}

TAtomicOutputFile::~TAtomicOutputFile() {
  FStream.reset();
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
  DisarmSignalCleanup();
}

TStream& TAtomicOutputFile::Stream() { return *FStream; }

void TAtomicOutputFile::Commit() {
  auto& fs = static_cast<TFdStream&>(*FStream);
  // Replacing an existing file: make the new data durable before the rename, so that a crash
  // right after it cannot leave an empty file where the old one was. A new name has nothing to
  // lose, and skips the cost.
  struct stat sb {};
  const bool replacing = ::lstat(FTarget.c_str(), &sb) == 0;
  if (const int err = fs.SyncAndClose(NewFileMode(), replacing); err != 0) {
    Fail("cannot write output file", FTarget, err);
  }
  if (::rename(FTempName.c_str(), FTarget.c_str()) != 0) Fail("cannot write output file", FTarget, errno);
  FCommitted = true;
  DisarmSignalCleanup();
}

}  // namespace pakmill
