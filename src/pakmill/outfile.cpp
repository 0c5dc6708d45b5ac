#include "pakmill/outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace pakmill {

namespace {

// The temporary file of the run in progress, removed when a signal ends the process: Ctrl-C,
// kill, a closed terminal, a reader of standard output that went away (`pakmill x.wad | head`),
// a timer or CPU limit, and the user signals, whose default action also ends the process.
// Only async-signal-safe calls are used in the handler, on a path copied in advance.
char gTempPath[4096];
volatile sig_atomic_t gTempActive = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                   SIGXCPU};
struct sigaction gOldActions[std::size(kCleanupSignals)];
bool gInstalled[std::size(kCleanupSignals)];
struct sigaction gOldFileSizeAction;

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
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    // A signal ignored when the run started (`nohup`, a background job of a shell) stays
    // ignored: whoever started pakmill asked for that.
    gInstalled[i] = ::sigaction(kCleanupSignals[i], nullptr, &gOldActions[i]) == 0 &&
                    gOldActions[i].sa_handler != SIG_IGN && ::sigaction(kCleanupSignals[i], &sa, nullptr) == 0;
  }
  // A file-size limit (`ulimit -f`) then fails the write that passes it, and the run reports
  // it and cleans up, instead of being killed with the file left behind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, &gOldFileSizeAction);
}

void DisarmSignalCleanup() {
  if (!gTempActive) return;
  gTempActive = 0;
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    if (gInstalled[i]) ::sigaction(kCleanupSignals[i], &gOldActions[i], nullptr);
  }
  ::sigaction(SIGXFSZ, &gOldFileSizeAction, nullptr);
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Makes a rename in `dir` durable. A failure changes nothing the run can still mend: the data is
// already on disk, so a crash leaves either the old file or the new one under the name.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

TAtomicOutputFile::TAtomicOutputFile(std::string target) : FTarget(std::move(target)) {
  // Renaming over a device, a pipe or a socket would replace the node itself (as root, even
  // /dev/null); such an output is refused before anything is written, without opening it.
  struct stat sb {};
  if (::stat(FTarget.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) throw EFileError("cannot create output file", FTarget, EISDIR);
    if (!S_ISREG(sb.st_mode)) throw EPakmillError("the output \"" + FTarget + "\" exists and is not a regular file");
  }
  const size_t slash = FTarget.rfind('/');
  FDir = slash == std::string::npos ? std::string() : FTarget.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? FTarget : FTarget.substr(slash + 1);
  // A long output name is shortened in the temporary name, which must fit the file system too.
  std::string tmpl = FDir + "." + base.substr(0, 200) + ".pakmill-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw EFileError("cannot create output file", FTarget, errno);
  FTempName = tmpl;
  FStream = std::make_unique<TFileStream>(fd, FTarget);
  ArmSignalCleanup(FTempName);
}

TAtomicOutputFile::~TAtomicOutputFile() {
  FStream.reset();
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
  DisarmSignalCleanup();
}

TStream& TAtomicOutputFile::Stream() { return *FStream; }

void TAtomicOutputFile::Commit() {
  // The data is made durable before the rename, so that a crash right after it cannot leave an
  // empty or partial file under the output's name.
  if (::fchmod(FStream->Handle(), NewFileMode()) != 0) throw EFileError("cannot write", FTarget, errno);
  FStream->Close(true);
  if (::rename(FTempName.c_str(), FTarget.c_str()) != 0) throw EFileError("cannot write", FTarget, errno);
  FCommitted = true;
  DisarmSignalCleanup();
  SyncDirectory(FDir);
}

}  // namespace pakmill
