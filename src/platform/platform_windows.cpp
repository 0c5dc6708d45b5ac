// The Windows half of the platform layer. File names are UTF-8 inside pakmill and UTF-16 at the
// system's door, so any name works whatever the code page is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef ReplaceFile  // a <windows.h> macro of the same name as ours

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/platform.h"

// The C runtime's own UTF-16 command-line parser (msvcrt), the one a wmain program gets.
struct TPakmillStartupInfo {
  int newMode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              TPakmillStartupInfo* info);

namespace pakmill::platform {

namespace {

HANDLE H(TFileHandle h) { return reinterpret_cast<HANDLE>(h); }
TFileHandle Own(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<TFileHandle>(h); }

// A single system call moves at most this much, whatever was asked.
DWORD Chunk(int64_t count) { return static_cast<DWORD>(std::min<int64_t>(count, 1 << 30)); }

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Utf8(const wchar_t* w, size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}
std::string Utf8(const std::wstring& w) { return Utf8(w.data(), w.size()); }

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The folders pakmill builds names on are written with "/", as the names of its virtual file
// system are; Windows takes either.
std::string Generic(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// A file name for the system's calls. Names whose full path is longer than the classic limit of
// 260 characters work when they are absolute and start with "\\?\", which also turns off the
// rewriting of "." and "..", so the name is made absolute and normalised first.
std::wstring FileName(const std::string& name) {
  std::wstring w = Wide(name);
  if (w.empty() || w.rfind(L"\\\\?\\", 0) == 0) return w;
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD len = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (len == 0 || len >= n) return w;
  full.resize(len);
  if (full.size() < MAX_PATH - 12) return w;  // 12: room for a file name below a folder
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

// Reads or writes at an explicit offset, so that no call depends on the handle's own pointer.
OVERLAPPED At(int64_t pos) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
  return ov;
}

// A name nobody else is about to take: the process, the time and a counter.
std::wstring UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  const uint64_t mix = (uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64() ^
                       (uint64_t{counter.fetch_add(1)} * 0x9E3779B97F4A7C15ull);
  wchar_t buf[20];
  std::swprintf(buf, std::size(buf), L"%08x", static_cast<unsigned>(mix ^ (mix >> 32)));
  return buf;
}

// Creates a new file under `prefix` + a unique suffix; retries while the name is taken.
HANDLE CreateUnique(const std::wstring& prefix, DWORD access, DWORD share, DWORD flags, std::wstring& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix + UniqueSuffix();
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | access, share, nullptr, CREATE_NEW, flags,
                                 nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Runs a rename or delete until it succeeds, fails for good, or two seconds have passed: virus
// scanners, indexers and backup tools open new files for a moment, and the call fails with a
// sharing violation meanwhile.
template <class TCall>
TSysError Retrying(TCall call) {
  for (int wait = 1;; wait *= 2) {
    if (call()) return {};
    const DWORD err = GetLastError();
    const bool transient = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
    if (!transient || wait > 1024) return {static_cast<int>(err)};
    Sleep(static_cast<DWORD>(wait));
  }
}

}  // namespace

std::string TSysError::Text() const {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n > 0 ? Utf8(text, n) : "system error " + std::to_string(static_cast<DWORD>(code));
  LocalFree(text);
  // The system's texts end in a full stop and a line break; pakmill's diagnostics end the line.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}
TSysError LastError() { return {static_cast<int>(GetLastError())}; }
// "An operation is not supported on a directory" (older headers lack the name).
TSysError IsDirectoryError() { return {336}; }
TSysError NotAFileError() { return {ERROR_BAD_FILE_TYPE}; }

// ---- TFile ----

TFile::~TFile() {
  if (IsOpen()) CloseHandle(H(FHandle));
}

TFile::TFile(TFile&& other) noexcept : FHandle(other.FHandle), FPos(other.FPos) { other.FHandle = kNoFile; }

TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) CloseHandle(H(FHandle));
    FHandle = other.FHandle;
    FPos = other.FPos;
    other.FHandle = kNoFile;
  }
  return *this;
}

int64_t TFile::Read(void* buf, int64_t count) {
  const int64_t n = ReadAt(FHandle, buf, count, FPos);
  if (n > 0) FPos += n;
  return n;
}

int64_t TFile::Write(const void* buf, int64_t count) {
  if (count <= 0) return 0;
  OVERLAPPED ov = At(FPos);
  DWORD done = 0;
  if (!WriteFile(H(FHandle), buf, Chunk(count), &done, &ov)) return -1;
  FPos += done;
  return done;
}

int64_t TFile::Seek(int64_t offset, TSeekOrigin from) {
  int64_t base = 0;
  if (from == TSeekOrigin::Current) {
    base = FPos;
  } else if (from == TSeekOrigin::End) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(H(FHandle), &size)) return -1;
    base = size.QuadPart;
  }
  if (base + offset < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return -1;
  }
  FPos = base + offset;
  return FPos;
}

TSysError TFile::Close(bool durable) {
  if (!IsOpen()) return {};
  TSysError err;
  if (durable && !FlushFileBuffers(H(FHandle))) err = LastError();
  const HANDLE h = H(FHandle);
  FHandle = kNoFile;
  if (!CloseHandle(h) && !err) err = LastError();
  return err;
}

int64_t ReadAt(TFileHandle h, void* buf, int64_t count, int64_t pos) {
  if (count <= 0) return 0;
  OVERLAPPED ov = At(pos);
  DWORD done = 0;
  if (ReadFile(H(h), buf, Chunk(count), &done, &ov)) return done;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

// ---- names ----

TFile OpenFile(const std::string& name, TOpenMode mode, TSysError& err) {
  const std::wstring w = FileName(name);
  if (mode == TOpenMode::Read && IsDirectory(name)) {
    err = IsDirectoryError();
    return {};
  }
  const HANDLE h =
      mode == TOpenMode::Read
          ? CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
          : CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = LastError();
    return {};
  }
  TFile file(Own(h));
  // A console, a pipe, "NUL": nothing that can be read twice or sought.
  if (mode == TOpenMode::Read && GetFileType(h) != FILE_TYPE_DISK) {
    err = NotAFileError();
    return {};
  }
  err = {};
  return file;
}

TFileKind KindOf(const std::string& name) {
  const std::wstring w = FileName(name);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ? TFileKind::Missing
                                                                                             : TFileKind::Other;
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return TFileKind::Directory;
  // Devices ("NUL", "COM1") have attributes too; only a file on a disk is a regular file.
  const HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return TFileKind::Regular;  // there, and held open by someone
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  return type == FILE_TYPE_DISK ? TFileKind::Regular : TFileKind::Other;
}

bool IsDirectory(const std::string& name) {
  const DWORD a = GetFileAttributesW(FileName(name).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::string& name) { return GetFileAttributesW(FileName(name).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION info[2];
  const std::string* names[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // No access rights asked: only the identity is read, even of a file someone holds open.
    const HANDLE h = CreateFileW(FileName(*names[i]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = GetFileInformationByHandle(h, &info[i]);
    CloseHandle(h);
    if (!ok) return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool IsAbsolutePath(const std::string& name) {
  // "C:\x", "C:/x", "\\server\share", and "\x" (the current drive's root).
  if (!name.empty() && IsSeparator(name[0])) return true;
  return name.size() >= 3 && name[1] == ':' && IsSeparator(name[2]);
}

size_t NameStart(const std::string& name) {
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string::npos) return sep + 1;
  return name.size() >= 2 && name[1] == ':' ? 2 : 0;  // "C:x.wad"
}

void RemoveFile(const std::string& name) {
  const std::wstring w = FileName(name);
  Retrying([&] { return DeleteFileW(w.c_str()); });
}

// ---- the output, written beside its name ----

namespace {

// The temporary files of the runs in progress, removed when Ctrl-C, Ctrl-Break or closing the
// console ends the process. The handler runs on a thread of its own, so a lock is enough: it
// waits while a file is created and registered, or let go. Each live file has a slot with its
// name and identity, copied in advance; it is removed only while the name still is that file.
// A slot the cleanup has emptied stays its owner's until the owner lets it go.
struct TLiveTemp {
  bool used = false;     // a TTempBeside holds the slot
  bool removed = false;  // the cleanup removed its file
  std::wstring name;
  uint64_t volume = 0;
  uint64_t index = 0;
};
std::mutex gCleanupLock;
TLiveTemp gLiveTemps[kMaxLiveTempFiles];
int gLiveCount = 0;  // slots in use: the console handler is installed while there are any

BOOL WINAPI OnConsoleEvent(DWORD /*event*/);
void RemoveLiveLocked();

// The file's slot, or -1 when the table is full (the file is then not removed by an interrupt).
// The caller holds gCleanupLock.
int ArmCleanupLocked(const std::wstring& name, uint64_t volume, uint64_t index) {
  for (int i = 0; i < static_cast<int>(std::size(gLiveTemps)); ++i) {
    TLiveTemp& t = gLiveTemps[i];
    if (t.used) continue;
    t = TLiveTemp{true, false, name, volume, index};
    if (gLiveCount++ == 0) SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    return i;
  }
  return -1;
}

// Lets the slot go (its file was renamed or removed) and sets `slot` to -1.
void DisarmInterruptCleanup(int& slot) {
  if (slot < 0) return;
  const std::lock_guard<std::mutex> lock(gCleanupLock);
  gLiveTemps[slot] = TLiveTemp();
  slot = -1;
  if (--gLiveCount == 0) SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

// The identity of an open file: its volume and its index there (which, on NTFS, holds a
// sequence number too, so a deleted file's index is not taken by the next one).
bool Identity(HANDLE h, uint64_t& volume, uint64_t& index) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// Opens what `name` is itself (a link is not followed) when it is the file of that identity;
// `access` is what the handle may do. INVALID_HANDLE_VALUE otherwise.
HANDLE OpenIfIdentity(const std::wstring& name, DWORD access, uint64_t volume, uint64_t index) {
  const HANDLE h = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  uint64_t v = 0, i = 0;
  if (Identity(h, v, i) && v == volume && i == index) return h;
  CloseHandle(h);
  return INVALID_HANDLE_VALUE;
}

bool NameIsIdentity(const std::wstring& name, uint64_t volume, uint64_t index) {
  const HANDLE h = OpenIfIdentity(name, 0, volume, index);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

void RemoveLiveLocked() {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  for (TLiveTemp& t : gLiveTemps) {
    if (!t.used || t.removed) continue;
    // Through a handle to the file compared: nothing else that took the name is removed.
    const HANDLE h = OpenIfIdentity(t.name, DELETE, t.volume, t.index);
    if (h != INVALID_HANDLE_VALUE) {
      SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
      CloseHandle(h);
    }
    t.removed = true;
  }
}

BOOL WINAPI OnConsoleEvent(DWORD /*event*/) {
  const std::lock_guard<std::mutex> lock(gCleanupLock);
  if (gLiveCount == 0) return FALSE;  // the default handling follows
  RemoveLiveLocked();
  // The run did not finish: the status says so, as the default handling does on Windows (Wine's
  // ends the process with status 0). Nothing else is left to do; no other thread may run on.
  TerminateProcess(GetCurrentProcess(), CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void internal::RemoveLiveTempFiles() {
  const std::lock_guard<std::mutex> lock(gCleanupLock);
  RemoveLiveLocked();
}

TTempBeside::TTempBeside(const std::string& target, TFile& file, TSysError& err) : FTarget(target) {
  const size_t start = NameStart(target);
  // A long output name is shortened in the temporary name, which must fit the file system too.
  const std::string leafPrefix = "." + target.substr(start, 200) + ".pakmill-";
  const std::wstring prefix = FileName(target.substr(0, start) + leafPrefix);
  std::wstring name;
  // The console handler waits while the file is created and the cleanup armed for it.
  const std::lock_guard<std::mutex> lock(gCleanupLock);
  // Shared for deletion, so that the console handler can remove it while it is open; deletable
  // through the handle, wherever the file is by then.
  const HANDLE h = CreateUnique(prefix, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL, name);
  if (h == INVALID_HANDLE_VALUE) {
    err = LastError();
    return;
  }
  TFile created(Own(h));
  if (!Identity(h, FVolume, FIndex)) {
    err = LastError();
    created.Close();
    DeleteFileW(name.c_str());
    return;
  }
  err = {};
  FLeaf = leafPrefix + Utf8(name.substr(prefix.size()));
  FName = target.substr(0, start) + FLeaf;
  FExists = true;
  FCleanup = ArmCleanupLocked(name, FVolume, FIndex);
  file = std::move(created);
}

TTempBeside::~TTempBeside() {
  TFile none;
  Abandon(none);
}

void TTempBeside::Abandon(TFile& file) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  // Through the file's own handle first: that finds it in a folder renamed meanwhile too.
  bool deleted = !FExists || (file.IsOpen() && SetFileInformationByHandle(H(file.Handle()), FileDispositionInfo,
                                                                          &info, sizeof info));
  file.Close();
  if (!deleted) {
    // Through a handle to the file compared, so that nothing else that took the name meanwhile
    // is removed.
    const HANDLE h = OpenIfIdentity(FileName(FName), DELETE, FVolume, FIndex);
    if (h != INVALID_HANDLE_VALUE) {
      SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
      CloseHandle(h);
    }
  }
  FExists = false;
  DisarmInterruptCleanup(FCleanup);
}

TReplaceOutcome TTempBeside::Replace(TFile& file, TSysError& err) {
  // Made durable before the rename, whether or not it replaces a file, so that a crash right
  // after it cannot leave an empty or partial file under the output's name.
  if ((err = file.Close(true))) return TReplaceOutcome::Failed;
  const std::wstring from = FileName(FName), to = FileName(FTarget);
  if (!NameIsIdentity(from, FVolume, FIndex)) return TReplaceOutcome::TempReplaced;
  err = Retrying([&] { return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); });
  if (err) return TReplaceOutcome::Failed;
  FExists = false;
  DisarmInterruptCleanup(FCleanup);
  // Between the check and the move the temporary name may have changed hands once more.
  return NameIsIdentity(to, FVolume, FIndex) ? TReplaceOutcome::Done : TReplaceOutcome::TargetReplaced;
}

// ---- the spill file ----

// GetTempPathW looks at TMP first (then TEMP, then the user's profile).
const char* TempFolderVariable() { return "TMP"; }

TFile CreateSpillFile(std::string& folder, TSysError& err) {
  wchar_t dir[MAX_PATH + 2];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(dir)), dir);
  std::wstring w = n > 0 && n < std::size(dir) ? std::wstring(dir, n) : std::wstring(L".\\");
  folder = Utf8(w);
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  std::wstring name;
  // Deleted by the system when its last handle closes, even when the process is killed.
  const HANDLE h = CreateUnique(w + L"pakmill-", 0, 0, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, name);
  if (h == INVALID_HANDLE_VALUE) {
    err = LastError();
    return {};
  }
  err = {};
  return TFile(Own(h));
}

// Standard handles that the parent did not give are no trap here: Windows hands out no
// handle by the lowest free number, so no file opened later can take their place.
void OccupyClosedStandardStreams() {}

// ---- the process ----

// The tuning is glibc's; the Windows heap has no such settings.
void TuneAllocatorForLargeBuffers() {}

void TuneAllocatorForParsers(int) {}

int64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys > static_cast<DWORDLONG>(INT64_MAX)) return 0;
  return static_cast<int64_t>(status.ullTotalPhys);
}

int OnlineCpuCount() { return std::max<int>(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS))); }

int UsableCpuCount() {
  // A process that spans several processor groups (Windows 11 and later) may run on all of
  // them; the affinity mask describes only one group.
  USHORT groups[4];
  USHORT groupCount = 4;
  if (!GetProcessGroupAffinity(GetCurrentProcess(), &groupCount, groups)) {
    return OnlineCpuCount();  // more groups than asked for, or none to be read
  }
  if (groupCount > 1) return OnlineCpuCount();
  DWORD_PTR processMask = 0, systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) || processMask == 0) {
    return OnlineCpuCount();
  }
  return std::max(1, std::popcount(static_cast<uint64_t>(processMask)));
}

void NameThisThread(const char* name) {
  // Windows 10 1607 and later; looked up, so that older systems still run pakmill.
  using TSetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<TSetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), Wide(std::string(name).substr(0, 15)).c_str());
}

std::string CurrentDir() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring w(n, L'\0');
  const DWORD len = n > 0 ? GetCurrentDirectoryW(n, w.data()) : 0;
  if (len == 0 || len >= n) return ".\\";
  w.resize(len);
  if (!IsSeparator(w.back())) w.push_back(L'\\');
  return Generic(Utf8(w));
}

std::string ExecutableDir() {
  std::wstring w(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, w.data(), static_cast<DWORD>(w.size()));
    if (n == 0) return CurrentDir();
    if (n < w.size()) {
      w.resize(n);
      break;
    }
    w.resize(w.size() * 2);
  }
  const std::string path = Generic(Utf8(w));
  const size_t start = NameStart(path);
  return start == 0 ? CurrentDir() : path.substr(0, start);
}

std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  // The narrow argv went through the ANSI code page and lost what it cannot hold.
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  TPakmillStartupInfo info{0};
  std::vector<std::string> args;
  if (__wgetmainargs(&argc, &argv, &env, 0, &info) < 0 || argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i], std::wcslen(argv[i])));
  return args;
}

bool StdoutIsTerminal() { return IsUnicodeConsole(TStdStream::Output); }
bool StderrIsTerminal() { return IsUnicodeConsole(TStdStream::Error); }

// What goes to a console goes through WriteUnicodeConsole, which shows every character.
bool TerminalShowsUtf8() { return true; }

namespace {
HANDLE StdHandle(TStdStream stream) {
  return GetStdHandle(stream == TStdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The length of the longest start of `s` that ends on a whole UTF-8 character.
size_t WholeCharacters(std::string_view s) {
  size_t back = 0;
  while (back < s.size() && back < 4 && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == s.size()) return s.size();
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > back + 1 ? s.size() - 1 - back : s.size();
}
}  // namespace

bool IsUnicodeConsole(TStdStream stream) {
  DWORD mode = 0;
  const HANDLE h = StdHandle(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool WriteUnicodeConsole(TStdStream stream, std::string_view utf8) {
  // The start of a character whose other bytes come with the next call, per stream.
  static std::string pending[2];
  std::string& carry = pending[stream == TStdStream::Output ? 0 : 1];
  std::string text = carry + std::string(utf8);
  const size_t whole = WholeCharacters(text);
  carry = text.substr(whole);
  text.resize(whole);
  std::string lines;
  lines.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '\n' && (lines.empty() || lines.back() != '\r')) lines.push_back('\r');
    lines.push_back(c);
  }
  const std::wstring w = Wide(lines);
  const HANDLE h = StdHandle(stream);
  for (size_t done = 0; done < w.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(w.size() - done, 16384));
    if (!WriteConsoleW(h, w.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

bool OwnsConsoleAlone() {
  DWORD ids[2];
  // The number of processes attached to this console: 1 when Explorer made it for us, more
  // when a shell shares it, 0 (a failure) when there is no console at all.
  return GetConsoleProcessList(ids, 2) == 1;
}

void WaitForKey() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  if (!GetConsoleMode(in, &mode)) {
    char c;
    DWORD n = 0;
    ReadFile(in, &c, 1, &n, nullptr);
    return;
  }
  FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record;
    DWORD n = 0;
    if (!ReadConsoleInputW(in, &record, 1, &n)) return;
    if (n == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

bool PrepareConsole() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return true;  // a pipe or file
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

// Why a C runtime stream call failed, in the system's own UTF-8 words: the runtime keeps the
// Win32 error of the failed WriteFile in _doserrno. Its strerror() text would be in the
// console's code page instead; an errno without a system error gets an English text of its own.
std::string StreamErrorText() {
  if (_doserrno != 0) return TSysError{static_cast<int>(_doserrno)}.Text();
  switch (errno) {
    case ENOSPC: return "No space left on device";
    case EPIPE: return "Broken pipe";
    case EBADF: return "Bad file descriptor";
    case EIO: return "Input/output error";
    case EACCES: return "Permission denied";
    case ENOMEM: return "Not enough memory";
    case EINVAL: return "Invalid argument";
    default: return "C runtime error " + std::to_string(errno);
  }
}

void ClearStreamError() {
  _doserrno = 0;
  errno = 0;
}

}  // namespace

std::string WriteStdout(std::string_view text) {
  ClearStreamError();
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return {};
  return StreamErrorText();
}

std::string FlushStdout() {
  ClearStreamError();
  return std::fflush(stdout) == 0 ? std::string() : StreamErrorText();
}

void WriteStderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::string> EnvironmentVariable(const char* name) {
  // The C runtime's copy, which _putenv_s changes as well as the process's environment.
  const wchar_t* value = _wgetenv(Wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return Utf8(value, std::wcslen(value));
}

}  // namespace pakmill::platform
