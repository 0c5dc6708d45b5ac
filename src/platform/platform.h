// What pakmill needs from the operating system, in one place: files by name (UTF-8 names,
// 64-bit sizes and offsets), the atomic replacement of the output, its removal when the run is
// interrupted, the spill file, "is this the same file", the CPU count, the program's folder,
// the command line and the console. platform_posix.cpp and platform_windows.cpp implement it;
// nothing else in the tree calls the system directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pakmill::platform {

// A failed system call's error: errno on POSIX, GetLastError() on Windows; 0 is success.
struct TSysError {
  int code = 0;
  explicit operator bool() const { return code != 0; }
  std::string Text() const;  // the system's description, UTF-8
};
TSysError LastError();
TSysError IsDirectoryError();  // what opening a folder as a file reports
// What opening something that is no file to read as one reports: a pipe, a terminal, a
// socket. Such an input cannot be read twice or sought, and a pipe without a writer would keep
// the run waiting; see NotAFileText().
TSysError NotAFileError();
inline const char* NotAFileText() { return "not a regular file"; }

// The native file: a descriptor on POSIX, a HANDLE on Windows.
using TFileHandle = std::intptr_t;
inline constexpr TFileHandle kNoFile = -1;

enum class TSeekFrom { Beginning, Current, End };

// An open file that closes itself. Read, Write and Seek share one position; ReadAt leaves it
// alone and may run on other threads at the same time.
class TFile {
 public:
  TFile() = default;
  explicit TFile(TFileHandle h) : FHandle(h) {}
  ~TFile();
  TFile(TFile&& other) noexcept;
  TFile& operator=(TFile&& other) noexcept;

  bool IsOpen() const { return FHandle != kNoFile; }
  TFileHandle Handle() const { return FHandle; }

  int64_t Read(void* buf, int64_t count);         // bytes read, 0 at the end, -1 on error
  int64_t Write(const void* buf, int64_t count);  // bytes written, -1 on error
  int64_t Seek(int64_t offset, TSeekFrom from);   // the new position, -1 on error
  // Flushes to the disk (when `durable`) and closes: a full disk or a failed write-back shows here.
  TSysError Close(bool durable = false);

 private:
  TFileHandle FHandle = kNoFile;
  int64_t FPos = 0;  // Windows keeps the position itself, so that ReadAt cannot move it
};

// Reads at `pos` without touching any file position: bytes read, 0 at the end, -1 on error.
int64_t ReadAt(TFileHandle h, void* buf, int64_t count, int64_t pos);

enum class TOpenMode {
  // read-only; others may read, write and delete the file meanwhile; a folder is refused, and
  // so is anything but a regular file or a block device (NotAFileError), without waiting
  Read,
  Create,  // read and write, created or truncated
};
TFile OpenFile(const std::string& name, TOpenMode mode, TSysError& err);

bool IsDirectory(const std::string& name);
// What `name` is, links followed: nothing (or a dangling link), a regular file, a folder, or
// something else (a device, a pipe, a socket), which an output must never replace.
enum class TFileKind { Missing, Regular, Directory, Other };
TFileKind KindOf(const std::string& name);
bool Exists(const std::string& name);  // a link counts, whatever it points to
// Both names exist and are one file (links, other spellings and other mounts included).
bool SameFile(const std::string& a, const std::string& b);
bool IsAbsolutePath(const std::string& name);
// The position after the last folder separator of `name` (0 when there is none).
size_t NameStart(const std::string& name);
void RemoveFile(const std::string& name);

// A new file beside `target` (same folder, so that ReplaceFile is a rename on one volume),
// named after it; `tempName` receives its name. The interrupt cleanup is armed for it at once,
// with no moment in between when a signal could leave the file behind.
TFile CreateTempBeside(const std::string& target, std::string& tempName, TSysError& err);
// Gives `temp` the permissions of a newly created file (POSIX) and moves it over `target`,
// in one step that either happens whole or not at all, and makes the move durable (the folder
// is flushed to the disk; a failure there is not reported: the data already is on the disk,
// so a crash leaves the old file or the new one under the name, never a partial one).
TSysError ReplaceFile(const std::string& temp, const std::string& target);

// While armed, an interrupt (Ctrl-C, kill, a closed terminal or console, a reader of standard
// output that went away, a timer, a CPU limit, the user signals) removes `name` before the
// process ends as it would have. One at a time. A signal that was ignored when the process
// started (`nohup`, a background job) stays ignored, and one the process already handles keeps
// its handler. A file-size limit (`ulimit -f`) fails the
// write that passes it instead of ending the process.
void ArmInterruptCleanup(const std::string& name);
void DisarmInterruptCleanup();

// An empty read-write file in the temporary folder that disappears when it is closed, or when
// the process ends however it ends; it has no name (or has one only until it is opened), so no
// one else can put a file in its place. `folder` receives the folder (for the error message).
TFile CreateSpillFile(std::string& folder, TSysError& err);
// The environment variable that names that folder: TMPDIR on POSIX, TMP on Windows.
const char* TempFolderVariable();

// Opens the null device on any of standard input, output and error that the caller left
// closed: the next file opened would take its number, and the progress text would go into it.
void OccupyClosedStandardStreams();

// Sets the allocator up for a run whose entries' buffers of up to tens of MiB come and go by
// the thousand, and which may run under an address-space limit (`ulimit -v`).
void TuneAllocatorForLargeBuffers();

int OnlineCpuCount();  // at least 1
// Names the calling thread as process lists and debuggers show it (at most 15 bytes are kept).
void NameThisThread(const char* name);
// The folder of the running executable, and the current folder, each ending in a separator.
std::string ExecutableDir();
std::string CurrentDir();

// The command line as UTF-8, without the program name (on Windows read as UTF-16, whatever the
// code page).
std::vector<std::string> Arguments(int argc, char** argv);
// Whether standard output is a terminal (a console), and whether that terminal shows UTF-8.
bool StdoutIsTerminal();
bool TerminalShowsUtf8();
// Prepares standard output for the progress line. False when it is a console that cannot
// interpret the erase-to-end-of-line sequence, which must then be left out.
bool PrepareConsole();

}  // namespace pakmill::platform
