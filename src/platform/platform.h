// What pakmill needs from the operating system, in one place: files by name (UTF-8 names,
// 64-bit sizes and offsets), the atomic replacement of the output, its removal when the run is
// interrupted, the spill file, "is this the same file", the CPU count, the program's folder,
// the command line, the environment and the console. platform_posix.cpp and
// platform_windows.cpp implement it; nothing else in the tree calls the system directly.
//
// Thread safety: every function may be called on any thread. A TFile is used by one thread at
// a time, except ReadAt, which many threads may call at once on one file. A TTempBeside is used
// by one thread at a time; any number of them may be live at once, on any threads, each arming
// and disarming the interrupt cleanup for its own file. The standard streams are written by one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Where a seek's offset counts from: the streams' enumeration too (stream.h).
enum class TSeekOrigin { Beginning, Current, End };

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
  int64_t Seek(int64_t offset, TSeekOrigin from);   // the new position, -1 on error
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

// The output, written beside its name: a new file in the output's folder that takes the
// output's name only once it is complete. Everything after the file's creation goes through
// what was opened at the start, not through names that someone who can write to the folder
// may swap meanwhile: on POSIX the folder's descriptor (the file is created, renamed and
// removed relative to it, its permissions set through its own descriptor), on Windows the
// file's handle (its identity is compared, and it is deleted, through it; the move itself goes
// by name). A name that turns out to hold another file than the one written is never followed,
// changed or removed. On POSIX a folder renamed during the run still gets the archive, under
// its new name, or loses the temporary file after a failure; on Windows the move then fails.
//
// While the file exists, an interrupt (Ctrl-C, kill, a closed terminal or console, a reader of
// standard output that went away, a timer, a CPU limit, the user signals) removes it before
// the process ends as it would have; on Windows the process then ends with status
// STATUS_CONTROL_C_EXIT. That holds for every such file of the process at once (several runs
// in one process each have theirs), up to kMaxLiveTempFiles; one beyond them is written and
// renamed as the others, but an interrupt leaves it behind. A signal that was ignored when the
// process started (`nohup`, a background job) stays ignored, and one the process already
// handles keeps its handler. A file-size limit (`ulimit -f`) fails the write that passes it
// instead of ending the process.
inline constexpr int kMaxLiveTempFiles = 64;

enum class TReplaceOutcome {
  Done,
  Failed,          // a system call failed (`err`); the output was left as it was
  TempReplaced,    // the temporary name held another file; nothing was renamed
  TargetReplaced,  // after the rename the output's name holds another file than the one written
};

class TTempBeside {
 public:
  // Creates the file beside `target` (same folder, so that the rename stays on one volume),
  // named after it; `file` receives it and `err` says whether that worked. The interrupt
  // cleanup is armed at once, with no moment in between when a signal could leave it behind.
  TTempBeside(const std::string& target, TFile& file, TSysError& err);
  // Removes the file unless Replace() succeeded, and disarms the interrupt cleanup.
  ~TTempBeside();
  TTempBeside(const TTempBeside&) = delete;
  TTempBeside& operator=(const TTempBeside&) = delete;

  const std::string& Name() const { return FName; }  // the folder as given, and the file's name

  // With the file complete and `file` (the one received) still open: gives it the permissions
  // of a newly created file (POSIX: 0666 less the umask, through the descriptor), makes it
  // durable, checks that the temporary name still is that file, moves it over the target in
  // one step that happens whole or not at all, checks that the target's name now is that file
  // (a link is not followed) and makes the move durable (a failure of that last flush is not
  // reported: the data is on the disk by then, so a crash leaves the old file or the new one
  // under the name, never a partial one). `file` is closed, whatever the outcome.
  TReplaceOutcome Replace(TFile& file, TSysError& err);
  // After a failure: removes the file, if it still is the one created here (on Windows through
  // `file`, the one received, wherever the file is by now), and closes `file`.
  void Abandon(TFile& file);

 private:
  std::string FTarget;
  std::string FName;
  std::string FLeaf;        // the name within the folder
  TFile FFolder;            // POSIX: the folder, opened at the start
  uint64_t FVolume = 0;     // the file's identity: device (volume) and inode (file index)
  uint64_t FIndex = 0;
  bool FExists = false;     // created, not yet renamed or removed
  int FCleanup = -1;        // the file's entry in the interrupt cleanup, -1 when it has none
};

namespace internal {
// What an interrupt does before the process ends, without ending it (the tests call it): removes
// the file of every TTempBeside that is live, each only while its name still is that file. The
// TTempBeside objects stay as they are: Replace then reports TempReplaced, and Abandon finds
// nothing left to remove.
// Async-signal-safe on POSIX, where the signal handlers call it.
void RemoveLiveTempFiles();
}  // namespace internal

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

// Sets the allocator up for a run on `threads` threads that each allocate and free small blocks
// by the million (zopfli's parses): an arena for each, so that they do not wait for each
// other's locks, and buffers from 128 KiB up mapped for themselves, so that what waits between
// the parses' blocks (entries for the writer, deflated chunks) does not hold arena memory that
// cannot be given back until everything around it is freed. Never lowers the arena count.
void TuneAllocatorForParsers(int threads);

// The value of the environment variable `name` as UTF-8; nothing when it is not set.
std::optional<std::string> EnvironmentVariable(const char* name);

int OnlineCpuCount();  // at least 1
// The CPUs this process may run on (its affinity mask: `taskset`, `start /affinity`, a
// container's cpuset), at least 1; the online count when the mask cannot be read.
int UsableCpuCount();
// The machine's physical memory in bytes; 0 when the system does not say.
int64_t PhysicalMemoryBytes();
// Names the calling thread as process lists and debuggers show it (at most 15 bytes are kept).
void NameThisThread(const char* name);
// The folder of the running executable, and the current folder, each ending in a separator.
std::string ExecutableDir();
std::string CurrentDir();

// The command line as UTF-8, without the program name (on Windows read as UTF-16, whatever the
// code page).
std::vector<std::string> Arguments(int argc, char** argv);
// Whether standard output or error is a terminal (a console), and whether that terminal shows
// UTF-8 text: by the locale's codeset on POSIX; always on Windows, where text for a console is
// written through WriteUnicodeConsole.
bool StdoutIsTerminal();
bool StderrIsTerminal();
bool TerminalShowsUtf8();

// The standard streams by number, for the console calls below.
enum class TStdStream { Output = 1, Error = 2 };
// Whether `stream` is a Windows console, which takes text as UTF-16 whatever its code page.
// False on POSIX, and for a pipe or a file, which take bytes.
bool IsUnicodeConsole(TStdStream stream);
// Writes UTF-8 text to such a console, as UTF-16, line breaks as CR LF; false when the console
// refused it (LastError says why). A character split between two calls is put together.
bool WriteUnicodeConsole(TStdStream stream, std::string_view utf8);

// Whether the console belongs to this process alone: Explorer started it for files dropped on
// it or for a double-click, and the window closes when the process ends. False on POSIX, and on
// Windows when a shell (cmd, PowerShell, Windows Terminal) shares the console or there is none.
bool OwnsConsoleAlone();
// Waits until a key is pressed on the console (input waiting from before is dropped first); with
// standard input not a console, until a byte can be read from it or it ends.
void WaitForKey();
// Prepares standard output for the progress line. False when it is a console that cannot
// interpret the erase-to-end-of-line sequence, which must then be left out.
bool PrepareConsole();
// Standard output, buffered: appends `text`, or flushes what is buffered. Each returns the
// system's description of a failure (UTF-8), or an empty text when everything was taken.
std::string WriteStdout(std::string_view text);
std::string FlushStdout();
// Standard error, after what standard output holds (so that the two stay in order on a shared
// terminal). A failure is not reported: there is nowhere left to report it.
void WriteStderr(std::string_view text);

}  // namespace pakmill::platform
