#include "sfs/wadreader.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "shared/e_log.h"
#include "shared/errors.h"
#include "shared/membudget.h"
#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

// Numbers the in-memory volumes of the whole process; never reset. Readers on several threads
// (each with a registry of its own) take numbers at once. An atomic wraps instead of
// overflowing; two billion mounts in one run do not happen.
std::atomic<int32_t> uniqueCounter{0};

int32_t TakeUniqueNumber() { return uniqueCounter.fetch_add(1, std::memory_order_relaxed); }

// The path of an entry fits `want` when `want` is the whole path or a tail of it that starts
// right after a "/". Paths end in "/", so an empty `want` fits every entry.
bool PathFits(std::string_view path, std::string_view want) {
  if (path.size() < want.size()) return false;
  if (path.size() == want.size()) return StrEquCI1251(path, want);
  const size_t tail = path.size() - want.size();
  return path[tail - 1] == '/' && StrEquCI1251(path.substr(tail), want);
}

// Reads exactly `size` bytes. The block grows with the data actually delivered, so a size that
// a damaged directory overstates does not turn into one huge allocation up front.
void ReadExactly(TStream& st, int64_t size, std::vector<uint8_t>& out) {
  constexpr int64_t kFirstChunk = int64_t{1} << 20;
  out.clear();
  out.reserve(static_cast<size_t>(std::min(size, kFirstChunk)));
  int64_t done = 0;
  while (done < size) {
    const int64_t want = std::min(size - done, std::max<int64_t>(kFirstChunk, done));
    out.resize(static_cast<size_t>(done + want));
    st.ReadBuffer(out.data() + done, want);
    done += want;
  }
}

// Reads an inflater that has not learnt its size to its end in one pass. Asking it for its size
// first would inflate the whole entry once only to count it, and again to read it.
// Returns false when the data does not fit a signed 32-bit length.
bool ReadToEnd(TStream& st, std::vector<uint8_t>& out) {
  constexpr int64_t kChunk = int64_t{1} << 20;
  constexpr int64_t kMaxLen = std::numeric_limits<int32_t>::max();
  out.clear();
  int64_t done = 0;
  for (;;) {
    const int64_t want = std::min(std::max(kChunk, done), kMaxLen + 1 - done);
    CheckMemoryBudget(done + want);
    out.resize(static_cast<size_t>(done + want));
    int64_t n = 0;
    while (n < want) {
      const int64_t got = st.Read(out.data() + done + n, want - n);
      if (got <= 0) break;
      n += got;
    }
    done += n;
    if (n < want) break;
    if (done > kMaxLen) return false;
  }
  out.resize(static_cast<size_t>(done));
  return true;
}

// The whole resource, or false when it is longer than a signed 32-bit length can carry (it
// would come back cut short and pass for the whole resource).
bool ReadWhole(TStream& st, std::vector<uint8_t>& out) {
  const auto* inflater = dynamic_cast<const TUnZStream*>(&st);
  if (inflater != nullptr && inflater->KnownSize() < 0) return ReadToEnd(st, out);
  const int64_t size = st.Size();
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) return false;
  // The size is the inflated one: a few bytes of a nested archive may stand for gigabytes.
  CheckMemoryBudget(size);
  ReadExactly(st, size, out);
  return true;
}

}  // namespace

namespace wadreader::internal {
int32_t NextUniqueNumber() { return uniqueCounter.load(std::memory_order_relaxed); }
std::string MemWadName(int32_t n) { return " -- memwad " + std::to_string(n) + " -- "; }
}  // namespace wadreader::internal

std::string RemoveExt(std::string_view s) {
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '/') break;
    if (s[i] == '.') return std::string(s.substr(0, i));
  }
  return std::string(s);
}

void WadReaderStartup(TSFSRegistry& registry) { registry.Settings().sfsDiskDirs = "<exedir>/data"; }

TWADFile::TWADFile(TSFSRegistry& registry) : FRegistry(registry) {}

TWADFile::~TWADFile() { FreeWAD(); }

void TWADFile::FreeWAD() {
  FListing.reset();
  FFileName.clear();
}

bool TWADFile::ReadMemory(std::span<const uint8_t> data) {
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    FreeWAD();
    TakeUniqueNumber();
    return false;
  }
  return ReadMemory(data.data(), static_cast<uint32_t>(data.size()));
}

bool TWADFile::ReadMemory(const void* Data, uint32_t Len) {
  FreeWAD();
  if (Data == nullptr || Len == 0) {
    e_WriteLog(kMsgEmptySubwad, Warning, true);
    return false;
  }
  const std::string name = wadreader::internal::MemWadName(TakeUniqueNumber());
  // The memory stream measures its block in signed 32 bits; a larger block cannot be mounted.
  if (Len > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
  std::unique_ptr<TStream> st = std::make_unique<TSFSMemoryStreamRO>(Data, static_cast<int32_t>(Len), false);
  // On failure the stream stays ours and goes with `st`; on success the registry owns it.
  if (!FRegistry.AddSubDataFile(name, st, true)) return false;
  std::unique_ptr<TSFSFileList> list = FRegistry.FileList(name);
  if (!list) return false;
  FListing = std::move(list);
  FFileName = name;
  return true;
}

bool TWADFile::GetResource(std::string_view Name, std::vector<uint8_t>& Data, int32_t& Len, bool LogError) {
  if (!GetIsOpen() || !FListing) return false;
  // Delimiters are unified before the extension goes: otherwise the dot of a directory name
  // ('dir.d\file') would be taken for the extension and the look-up would cut the path.
  std::string r(Name);
  std::replace(r.begin(), r.end(), '\\', '/');
  r = RemoveExt(r);
  if (r.empty()) return false;
  const size_t slash = r.rfind('/');
  const std::string_view rpath = slash == std::string::npos ? std::string_view() : std::string_view(r).substr(0, slash + 1);
  const std::string_view rname = slash == std::string::npos ? std::string_view(r) : std::string_view(r).substr(slash + 1);

  for (int32_t i = FListing->Count() - 1; i >= 0; --i) {
    const TSFSFileInfo* e = FListing->File(i);
    if (e == nullptr) continue;
    if (!StrEquCI1251(RemoveExt(e->Name()), rname) || !PathFits(e->Path(), rpath)) continue;

    std::unique_ptr<TStream> st;
    try {
      st = FListing->Volume()->OpenFileByIndex(i);
    } catch (...) {  // a failure to open is reported below like a missing stream
      st.reset();
    }
    if (st) {
      std::vector<uint8_t> block;
      try {
        if (ReadWhole(*st, block)) {
          Len = static_cast<int32_t>(block.size());
          Data = std::move(block);
          return true;
        }
      } catch (...) {
        Data.clear();
        Len = 0;
        throw;
      }
    }
    if (LogError) e_WriteLog("KVWAD: can't open file [" + std::string(Name) + "] in [" + FFileName + "]", Warning, true);
    break;
  }
  if (LogError) e_WriteLog("KVWAD: file [" + std::string(Name) + "] not found in [" + FFileName + "]", Warning, true);
  return false;
}

}  // namespace pakmill
