#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/resource.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "platform/platform.h"

namespace pakmill::platform {

namespace {

int Fd(TFileHandle h) { return static_cast<int>(h); }

// A single system call moves at most this much, whatever was asked.
size_t Chunk(int64_t count) { return static_cast<size_t>(std::min<int64_t>(count, 1 << 30)); }

}  // namespace

std::string TSysError::Text() const { return std::strerror(code); }
TSysError LastError() { return {errno}; }
TSysError IsDirectoryError() { return {EISDIR}; }
TSysError NotAFileError() { return {ESPIPE}; }

// ---- TFile ----

TFile::~TFile() {
  if (IsOpen()) ::close(Fd(FHandle));
}

TFile::TFile(TFile&& other) noexcept : FHandle(other.FHandle), FPos(other.FPos) { other.FHandle = kNoFile; }

TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::close(Fd(FHandle));
    FHandle = other.FHandle;
    FPos = other.FPos;
    other.FHandle = kNoFile;
  }
  return *this;
}

int64_t TFile::Read(void* buf, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(Fd(FHandle), buf, Chunk(count));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

int64_t TFile::Write(const void* buf, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::write(Fd(FHandle), buf, Chunk(count));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

int64_t TFile::Seek(int64_t offset, TSeekOrigin from) {
  const int whence = from == TSeekOrigin::Beginning ? SEEK_SET : from == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
  return ::lseek(Fd(FHandle), static_cast<off_t>(offset), whence);
}

TSysError TFile::Close(bool durable) {
  if (!IsOpen()) return {};
  TSysError err;
  // EINVAL: a file that cannot be synchronised (a pipe, some special files); nothing to lose.
  if (durable && ::fsync(Fd(FHandle)) != 0 && errno != EINVAL) err = LastError();
  const int fd = Fd(FHandle);
  FHandle = kNoFile;
  if (::close(fd) != 0 && !err) err = LastError();
  return err;
}

int64_t ReadAt(TFileHandle h, void* buf, int64_t count, int64_t pos) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(Fd(h), buf, Chunk(count), static_cast<off_t>(pos));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

// ---- names ----

TFile OpenFile(const std::string& name, TOpenMode mode, TSysError& err) {
  // O_NONBLOCK: a pipe without a writer opens at once (to be refused below) instead of waiting.
  const int flags = mode == TOpenMode::Read ? (O_RDONLY | O_NONBLOCK) : (O_RDWR | O_CREAT | O_TRUNC);
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = LastError();
    return {};
  }
  TFile file(fd);
  if (mode == TOpenMode::Read) {
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) {
      err = LastError();
      return {};
    }
    if (S_ISDIR(sb.st_mode)) {
      err = IsDirectoryError();
      return {};
    }
    if (!S_ISREG(sb.st_mode) && !S_ISBLK(sb.st_mode)) {
      err = NotAFileError();
      return {};
    }
    if (::fcntl(fd, F_SETFL, 0) != 0) {  // reads wait for the disk again
      err = LastError();
      return {};
    }
  }
  err = {};
  return file;
}

bool IsDirectory(const std::string& name) {
  struct stat sb {};
  return ::stat(name.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

TFileKind KindOf(const std::string& name) {
  struct stat sb {};
  if (::stat(name.c_str(), &sb) != 0) return TFileKind::Missing;
  return S_ISREG(sb.st_mode) ? TFileKind::Regular : S_ISDIR(sb.st_mode) ? TFileKind::Directory : TFileKind::Other;
}

bool Exists(const std::string& name) {
  struct stat sb {};
  return ::lstat(name.c_str(), &sb) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsAbsolutePath(const std::string& name) { return !name.empty() && name.front() == '/'; }

size_t NameStart(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

void RemoveFile(const std::string& name) { ::unlink(name.c_str()); }

// ---- the output, written beside its name ----

namespace {

// The temporary files of the runs in progress, removed when a signal ends the process: Ctrl-C,
// kill, a closed terminal, a reader of standard output that went away (`pakmill x.wad | head`),
// a timer or CPU limit, and the user signals, whose default action also ends the process.
//
// Each live file has a slot in a fixed table, claimed and released with atomics, so that the
// handler (on whichever thread the signal lands) reads the table without a lock and uses only
// async-signal-safe calls: each file is removed relative to its folder's descriptor, by a name
// copied in advance, and only while the name still is that file. A slot's state passes
// Free -> Filling -> Armed (its owner) -> Free (its owner, when the file is renamed or removed), or
// Armed -> Removing -> Removed (the cleanup) -> Free (its owner): a slot the cleanup has taken is
// never claimed again before its owner lets it go. The handlers are installed while at least one
// file is live, under a lock that the handler never takes.
enum TLiveState : int { kFree, kFilling, kArmed, kRemoving, kRemoved };
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the states without a lock");

struct TLiveTemp {
  std::atomic<int> state{kFree};
  int folder = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  char leaf[NAME_MAX + 1] = {};
};
TLiveTemp gLiveTemps[kMaxLiveTempFiles];

std::mutex gHandlersLock;  // installing and restoring the handlers; never taken by them
int gHandlersUsers = 0;    // live files that the handlers are installed for
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT,
                                   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};
struct sigaction gOldActions[std::size(kCleanupSignals)];
bool gReplaced[std::size(kCleanupSignals)];
struct sigaction gOldFileSizeAction;

bool IsNode(int folder, const char* leaf, dev_t dev, ino_t ino) {
  struct stat sb {};
  return ::fstatat(folder, leaf, &sb, AT_SYMLINK_NOFOLLOW) == 0 && sb.st_dev == dev && sb.st_ino == ino;
}

extern "C" void OnTerminate(int sig) {
  internal::RemoveLiveTempFiles();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The caller holds gHandlersLock.
void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    // Only a signal that would end the process is taken over. Ignored at start: whoever started
    // pakmill asked for that. Handled already: the program that runs the conversion in-process
    // (a test driver with its timer, say) decides what the signal does, and it may not end it.
    struct sigaction& old = gOldActions[i];
    gReplaced[i] = ::sigaction(kCleanupSignals[i], nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
                   old.sa_handler == SIG_DFL && ::sigaction(kCleanupSignals[i], &sa, nullptr) == 0;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, &gOldFileSizeAction);
}

// The caller holds gHandlersLock.
void RestoreHandlers() {
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    if (gReplaced[i]) ::sigaction(kCleanupSignals[i], &gOldActions[i], nullptr);
  }
  ::sigaction(SIGXFSZ, &gOldFileSizeAction, nullptr);
}

// The file's slot, or -1 when the table is full or the name does not fit (the file is then not
// removed by an interrupt). Called with every signal blocked on this thread.
int ArmInterruptCleanup(int folder, const std::string& leaf, dev_t dev, ino_t ino) {
  if (leaf.size() >= sizeof gLiveTemps[0].leaf) return -1;
  const std::lock_guard lock(gHandlersLock);
  for (int i = 0; i < static_cast<int>(std::size(gLiveTemps)); ++i) {
    TLiveTemp& t = gLiveTemps[i];
    int expected = kFree;
    if (!t.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) continue;
    std::memcpy(t.leaf, leaf.c_str(), leaf.size() + 1);
    t.folder = folder;
    t.dev = dev;
    t.ino = ino;
    // Installed before the slot is armed: a signal in between finds nothing to remove, and the
    // handler ends the process as the default action would.
    if (gHandlersUsers++ == 0) InstallHandlers();
    t.state.store(kArmed, std::memory_order_release);
    return i;
  }
  return -1;
}

// Lets the slot go (its file was renamed or removed) and sets `slot` to -1.
void DisarmInterruptCleanup(int& slot) {
  if (slot < 0) return;
  std::atomic<int>& state = gLiveTemps[slot].state;
  for (int now = state.load(std::memory_order_acquire);;) {
    if (now == kRemoving) {  // the cleanup is at it on another thread: a moment
      sched_yield();
      now = state.load(std::memory_order_acquire);
    } else if (state.compare_exchange_weak(now, kFree, std::memory_order_acq_rel)) {
      break;
    }
  }
  slot = -1;
  const std::lock_guard lock(gHandlersLock);
  if (--gHandlersUsers == 0) RestoreHandlers();
}

// Six characters that make a new name unlikely to be taken (mkostemp's, which has no variant
// relative to a folder).
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = 0;
  if (::getentropy(&bits, sizeof bits) != 0) {
    static std::atomic<uint64_t> counter{0};
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^
           (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  }
  std::string s;
  for (int i = 0; i < 6; ++i, bits /= 62) s.push_back(kChars[bits % 62]);
  return s;
}

}  // namespace

void internal::RemoveLiveTempFiles() {
  for (TLiveTemp& t : gLiveTemps) {
    int expected = kArmed;
    if (!t.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) continue;
    if (IsNode(t.folder, t.leaf, t.dev, t.ino)) ::unlinkat(t.folder, t.leaf, 0);
    t.state.store(kRemoved, std::memory_order_release);
  }
}

TTempBeside::TTempBeside(const std::string& target, TFile& file, TSysError& err) : FTarget(target) {
  const size_t start = NameStart(target);
  const std::string folder = start == 0 ? "." : target.substr(0, start);
  int dir;
  do {
    dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) {
    err = LastError();
    return;
  }
  FFolder = TFile(dir);
  // A long output name is shortened in the temporary name, which must fit the file system too.
  std::string prefix = ".";
  prefix.append(target, start, 200).append(".pakmill-");
  // No interrupt between the file's creation and the cleanup that removes it.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    FLeaf = prefix + RandomSuffix();
    fd = ::openat(dir, FLeaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  err = fd < 0 ? LastError() : TSysError{};
  struct stat sb {};
  if (fd >= 0 && ::fstat(fd, &sb) != 0) {
    err = LastError();
    ::unlinkat(dir, FLeaf.c_str(), 0);
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) FCleanup = ArmInterruptCleanup(dir, FLeaf, sb.st_dev, sb.st_ino);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) return;
  FName = target.substr(0, start) + FLeaf;
  FVolume = sb.st_dev;
  FIndex = sb.st_ino;
  FExists = true;
  file = TFile(fd);
}

TTempBeside::~TTempBeside() {
  TFile none;
  Abandon(none);
}

void TTempBeside::Abandon(TFile& file) {
  // Someone who can write to the folder may have put another file (or a link) under the name.
  if (FExists && IsNode(Fd(FFolder.Handle()), FLeaf.c_str(), static_cast<dev_t>(FVolume), static_cast<ino_t>(FIndex))) {
    ::unlinkat(Fd(FFolder.Handle()), FLeaf.c_str(), 0);
  }
  FExists = false;
  DisarmInterruptCleanup(FCleanup);
  file.Close();
}

TReplaceOutcome TTempBeside::Replace(TFile& file, TSysError& err) {
  const int fd = Fd(file.Handle()), dir = Fd(FFolder.Handle());
  // The file was made private; the result gets what a newly created file would. Through the
  // descriptor: the name may lead to someone else's file by now.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) {
    err = LastError();
    file.Close();
    return TReplaceOutcome::Failed;
  }
  // The data is made durable before the rename, whether or not it replaces a file, so that a
  // crash right after it cannot leave an empty or partial file under the output's name.
  // EINVAL: a file that cannot be synchronised; nothing to lose.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    err = LastError();
    file.Close();
    return TReplaceOutcome::Failed;
  }
  // The descriptor stays open until the checks are done, so that the file's inode number
  // cannot pass to another file meanwhile.
  const dev_t dev = static_cast<dev_t>(FVolume);
  const ino_t ino = static_cast<ino_t>(FIndex);
  TReplaceOutcome outcome = TReplaceOutcome::Done;
  const std::string targetLeaf = FTarget.substr(NameStart(FTarget));
  if (!IsNode(dir, FLeaf.c_str(), dev, ino)) {
    outcome = TReplaceOutcome::TempReplaced;
  } else if (::renameat(dir, FLeaf.c_str(), dir, targetLeaf.c_str()) != 0) {
    err = LastError();
    outcome = TReplaceOutcome::Failed;
  } else {
    FExists = false;
    DisarmInterruptCleanup(FCleanup);
    // Between the check and the rename the temporary name may have changed hands once more.
    if (!IsNode(dir, targetLeaf.c_str(), dev, ino)) outcome = TReplaceOutcome::TargetReplaced;
  }
  // What close could still report, fsync has reported already.
  file.Close();
  if (outcome == TReplaceOutcome::Done) ::fsync(dir);
  return outcome;
}

// ---- the spill file ----

const char* TempFolderVariable() { return "TMPDIR"; }

TFile CreateSpillFile(std::string& folder, TSysError& err) {
  const char* dir = std::getenv(TempFolderVariable());
  folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
#ifdef O_TMPFILE
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) {
    err = {};
    return TFile(fd);
  }
#endif
  // A file system without nameless files: the descriptor mkostemp created the file with is the
  // one used, and the name is gone at once.
  std::string name = folder + "/pakmill-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    err = LastError();
    return {};
  }
  ::unlink(name.c_str());
  err = {};
  return TFile(fd);
}

void OccupyClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// ---- the process ----

#ifdef __GLIBC__
// The arenas of a run that is not parsing.
constexpr int kSharedArenas = 4;

// Whether the process may use as much address space as it likes.
bool AddressSpaceUnlimited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY;
}
#endif

void TuneAllocatorForLargeBuffers() {
#ifdef __GLIBC__
  // Buffers of a mebibyte and more (entries held whole, the packer's chunks) are mapped for
  // themselves and handed back when freed: kept in the heap instead, they leave holes that the
  // next entries' buffers of other sizes fit badly, and a large run's peak grew with its input
  // (two thirds above what was held at once). Mapping them costs the kernel's clearing of their
  // pages, under 2 % of the packing's time. Smaller blocks stay in the heap, which keeps what
  // it frees for the next entry.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // Each arena keeps the most its threads ever held in it, and reserves 64 MiB of address space:
  // with one per thread, a parallel run's peak grew with its threads. A few arenas are shared
  // instead (one alone makes the workers of a run of tiny entries wait for its lock), and under
  // an address-space limit (`ulimit -v`), where a parallel run would spend the limit on their
  // reservations, one per 256 MiB of it.
  int arenas = kSharedArenas;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    arenas = static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur >> 28, 1, 4));
  }
  mallopt(M_ARENA_MAX, arenas);
#endif
}

void TuneAllocatorForParsers(int threads) {
#ifdef __GLIBC__
  // Each arena reserves 64 MiB of address space: under a limit of it the few stay.
  static std::mutex mutex;
  static int arenas = kSharedArenas;
  const std::lock_guard lock(mutex);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  if (threads > arenas && AddressSpaceUnlimited()) {
    arenas = threads;
    mallopt(M_ARENA_MAX, arenas);
  }
#else
  (void)threads;
#endif
}

void NameThisThread(const char* name) {
#if defined(__EMSCRIPTEN__)
  // The browser build has no thread names (and converts on one thread).
  (void)name;
#else
  char shortName[16] = {};
  std::strncpy(shortName, name, sizeof shortName - 1);
  ::pthread_setname_np(::pthread_self(), shortName);
#endif
}

int64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0 || pages > INT64_MAX / pageSize) return 0;
  return static_cast<int64_t>(pages) * pageSize;
}

int OnlineCpuCount() { return static_cast<int>(std::clamp<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1, INT_MAX)); }

int UsableCpuCount() {
#ifdef __linux__
  // The mask may be larger than cpu_set_t (more than 1024 CPUs): grow it until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(cpus));
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(cpus));
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool tooSmall = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return count;
    if (!tooSmall) break;
  }
#endif
  return OnlineCpuCount();
}

std::string CurrentDir() {
  std::string buf(PATH_MAX + 1, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "./";
  std::string dir(buf.c_str());
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string ExecutableDir() {
  std::string buf(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return CurrentDir();
  buf.resize(static_cast<size_t>(n));
  const size_t start = NameStart(buf);
  return start == 0 ? CurrentDir() : buf.substr(0, start);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

// A terminal takes bytes; there are no consoles of the Windows kind.
bool IsUnicodeConsole(TStdStream /*stream*/) { return false; }
bool WriteUnicodeConsole(TStdStream /*stream*/, std::string_view /*utf8*/) { return false; }
// A terminal outlives the processes that run in it.
bool OwnsConsoleAlone() { return false; }

void WaitForKey() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
}

// The codeset the locale names, read from the environment as setlocale would choose it
// (LC_ALL, then LC_CTYPE, then LANG): a locale that is not installed here still says what the
// terminal shows, and the process's own locale stays "C".
bool TerminalShowsUtf8() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    // "language_TERRITORY.codeset@modifier", or the codeset alone ("UTF-8", as macOS sets it).
    std::string_view locale(value);
    locale = locale.substr(0, locale.find('@'));
    const size_t dot = locale.find('.');
    if (dot != std::string_view::npos) locale.remove_prefix(dot + 1);
    std::string codeset;
    for (const char c : locale) {
      if (c != '-' && c != '_') codeset.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return codeset == "utf8";
  }
  return false;
}

bool PrepareConsole() { return true; }

std::string WriteStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return {};
  return std::strerror(errno);
}

std::string FlushStdout() { return std::fflush(stdout) == 0 ? std::string() : std::strerror(errno); }

void WriteStderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace pakmill::platform
