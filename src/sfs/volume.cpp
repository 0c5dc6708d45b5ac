// The volume base (directory normalisation, look-up and opening by name), listings and the
// counted window.
#include <algorithm>
#include <stdexcept>

#include "platform/platform.h"
#include "sfs/sfs.h"
#include "sfs/sfsZipFS.h"
#include "sfs/sfs_internal.h"
#include "shared/safenames.h"
#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

bool IsDelim(char c) { return c == '/' || c == '\\'; }

// [start, start + size) of a file, read with positional reads: windows on one file do not
// share a position, so threads read through them at once. Like the volume's own window it
// reports `size` and simply ends where the file does.
class TPositionalWindow final : public TStream {
 public:
  TPositionalWindow(const TFileStream& file, int64_t start, int64_t size)
      : FFile(file), FStart(start), FSize(std::max<int64_t>(0, size)) {}
  int64_t Read(void* buf, int64_t count) override {
    if (count < 0) throw XStreamError(kMsgInvalidRead);
    count = std::min(count, FSize - FPos);
    if (count <= 0) return 0;
    const int64_t n = FFile.ReadAt(FStart + FPos, buf, count);
    if (n > 0) FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw XStreamError(kMsgReadOnlyStream); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? FPos : FSize;
    FPos = std::clamp<int64_t>(base + offset, 0, FSize);
    return FPos;
  }

 private:
  const TFileStream& FFile;
  int64_t FStart;
  int64_t FSize;
  int64_t FPos = 0;
};

}  // namespace

// ---- TSFSVolume ----

TSFSVolume::TSFSVolume(std::string fileName, TStream* st) : FFileName(std::move(fileName)), FFileStream(st) {}

TSFSVolume::~TSFSVolume() { FFiles.clear(); }

void TSFSVolume::Clear() {
  FFiles.clear();
  FLeftOut.clear();
  InvalidateIndex();
}

int32_t TSFSVolume::GetFileCount() { return static_cast<int32_t>(FFiles.size()); }

TSFSFileInfo* TSFSVolume::GetFile(int32_t index) {
  if (index < 0 || index >= GetFileCount()) return nullptr;
  return FFiles[static_cast<size_t>(index)].get();
}

namespace {

// FNV-1a over the path's length and the upper-cased bytes of path and name.
uint64_t IndexHash(std::string_view path, std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (size_t len = path.size(), k = 0; k < sizeof len; ++k, len >>= 8) mix(static_cast<unsigned char>(len));
  for (const char c : path) mix(UpCase1251(static_cast<unsigned char>(c)));
  for (const char c : name) mix(UpCase1251(static_cast<unsigned char>(c)));
  return h;
}

bool SameEntryName(const TSFSFileInfo& f, std::string_view path, std::string_view name) {
  return StrEquCI1251(f.FPath, path) && StrEquCI1251(f.FName, name);
}

}  // namespace

void TSFSVolume::BuildIndex() {
  size_t slots = 16;
  while (slots < 2 * FFiles.size()) slots *= 2;
  FIndex.assign(slots, TIndexSlot{});
  const size_t mask = slots - 1;
  // Later entries overwrite earlier ones: of two entries with the same path and name the later
  // one wins, as in a scan from the last entry.
  for (size_t i = 0; i < FFiles.size(); ++i) {
    const TSFSFileInfo* f = FFiles[i].get();
    if (f == nullptr) continue;
    const uint64_t h = IndexHash(f->FPath, f->FName);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      TIndexSlot& slot = FIndex[at];
      if (slot.entry < 0 ||
          (slot.tag == tag && SameEntryName(*FFiles[static_cast<size_t>(slot.entry)], f->FPath, f->FName))) {
        slot = {static_cast<int32_t>(i), tag};
        break;
      }
    }
  }
  FIndexedCount = FFiles.size();
  FIndexValid = true;
}

int32_t TSFSVolume::FindFile(std::string_view fPath, std::string_view fName) {
  // A list that grew or shrank behind AddFile/RemoveFile is caught here too.
  if (!FIndexValid || FIndexedCount != FFiles.size()) BuildIndex();
  const uint64_t h = IndexHash(fPath, fName);
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = FIndex.size() - 1;
  for (size_t at = h & mask; FIndex[at].entry >= 0; at = (at + 1) & mask) {
    const TIndexSlot& slot = FIndex[at];
    if (slot.tag != tag) continue;
    const TSFSFileInfo* f = FFiles[static_cast<size_t>(slot.entry)].get();
    if (f != nullptr && SameEntryName(*f, fPath, fName)) return slot.entry;
    // The slot of this name holds an entry renamed or replaced in place since the index was
    // built (or, once in billions, another name of the same hash): answer by a scan.
    InvalidateIndex();
    for (int32_t j = GetFileCount() - 1; j >= 0; --j) {
      const TSFSFileInfo* g = FFiles[static_cast<size_t>(j)].get();
      if (g != nullptr && SameEntryName(*g, fPath, fName)) return j;
    }
    return -1;
  }
  return -1;
}

std::optional<TSFSEntryStorage> TSFSVolume::EntryStorage(int32_t index) {
  const TSFSFileInfo* f = GetFile(index);
  if (f == nullptr) return std::nullopt;
  TSFSEntryStorage s;
  s.offset = f->FOfs;
  s.storedSize = f->FSize;
  s.size = f->FSize;
  s.name = f->FPath + f->FName;
  return s;
}

bool TSFSVolume::ReadsInParallel() const { return dynamic_cast<const TFileStream*>(FFileStream) != nullptr; }

std::unique_ptr<TStream> TSFSVolume::OpenStored(const TSFSEntryStorage& storage) {
  if (const auto* file = dynamic_cast<const TFileStream*>(FFileStream)) {
    return std::make_unique<TPositionalWindow>(*file, storage.offset, storage.storedSize);
  }
  return std::make_unique<TSFSPartialStream>(*FFileStream, storage.offset, storage.storedSize);
}

std::unique_ptr<TStream> TSFSVolume::OpenContent(const TSFSEntryStorage& storage, std::unique_ptr<TStream> stored) {
  std::unique_ptr<TStream> st = std::move(stored);
  if (storage.method != TSFSEntryStorage::TMethod::Stored) {
    // A ZIP entry's header states its size: a deflate stream that ends before it, or goes on
    // past it, is damage, not a size to cut to.
    const bool zip = storage.method == TSFSEntryStorage::TMethod::Deflate;
    st = std::make_unique<TUnZStream>(std::move(st), storage.size, zip, zip && storage.size >= 0);
  }
  if (storage.crcKnown) st = sfs::internal::MakeCrcCheckStream(std::move(st), storage.size, storage.crc, storage.name);
  return st;
}

std::unique_ptr<TStream> TSFSVolume::OpenFileByIndex(int32_t index) {
  const std::optional<TSFSEntryStorage> storage = EntryStorage(index);
  if (!storage) return nullptr;
  return OpenContent(*storage, std::make_unique<TSFSPartialStream>(*FFileStream, storage->offset, storage->storedSize));
}

std::unique_ptr<TStream> TSFSVolume::OpenFileEx(std::string_view fName) {
  std::string fn(fName);
  if (!fn.empty() && IsDelim(fn.front())) fn.erase(0, 1);
  std::replace(fn.begin(), fn.end(), '\\', '/');
  // The path is not normalised here: it has to match the stored form exactly.
  const size_t k = fn.rfind('/');
  const size_t split = k == std::string::npos ? 0 : k + 1;
  const int32_t index = FindFile(std::string_view(fn).substr(0, split), std::string_view(fn).substr(split));
  std::unique_ptr<TStream> st;
  if (index >= 0) st = OpenFileByIndex(index);
  if (!st) throw ESFSError(FileNotFoundMessage(fName));
  return st;
}

void TSFSVolume::RemoveFile(const TSFSFileInfo& f) {
  const auto it = std::find_if(FFiles.begin(), FFiles.end(), [&](const auto& p) { return p.get() == &f; });
  if (it != FFiles.end()) FFiles.erase(it);
  InvalidateIndex();
}

namespace {

// One entry's path as "/"-separated segments ending in "/", without dot segments ("." and "..",
// and what Windows reads as such) or a leading drive, and its name without a folder.
void NormalizePathAndName(std::string& path, std::string& name) {
  path = sfsReplacePathDelims(path, '/');
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  // "C:" would make the entry's place on Windows the root of a drive, whatever follows.
  for (std::string* s = path.empty() ? &name : &path;;) {
    const size_t lead = s->find_first_not_of("/\\");
    const size_t drive = lead == std::string::npos ? 0 : DrivePrefixLength(std::string_view(*s).substr(lead));
    if (drive == 0) break;
    s->erase(0, lead + drive);
    if (s == &path && path.find_first_not_of('/') == std::string::npos) {
      path.clear();
      s = &name;
    }
  }

  // Readers may deliver the folder inside the name ("\Maps\Level1.dat").
  const size_t k = name.find_last_of("/\\");
  if (k != std::string::npos) {
    std::string dir = sfsReplacePathDelims(std::string_view(name).substr(0, k + 1), '/');
    name.erase(0, k + 1);
    if (dir != "/") path += dir;
  }
  path = sfs::internal::NormalizePath(path);
}

}  // namespace

void TSFSVolume::DoDirectoryRead() {
  if (!FFileName.empty()) {
    FFileName = sfsReplacePathDelims(FFileName, '/');
    if (!platform::IsAbsolutePath(FFileName)) FFileName = sfs::internal::CurrentDir() + FFileName;
  }
  ReadDirectory();
  std::erase(FFiles, nullptr);

  std::vector<std::unique_ptr<TSFSFileInfo>> kept;
  kept.reserve(FFiles.size());
  for (auto& f : FFiles) {
    NormalizePathAndName(f->FPath, f->FName);
    if (!f->FUtf8Name.empty()) {
      // The same bytewise rules on the UTF-8 form: they act on ASCII only, which UTF-8 keeps.
      std::string utf8Path;
      NormalizePathAndName(utf8Path, f->FUtf8Name);
      f->FUtf8Name.insert(0, utf8Path);
    }
    if (!f->FPath.empty() || !f->FName.empty()) kept.push_back(std::move(f));
  }
  FFiles = std::move(kept);
  BuildIndex();
}

// ---- TSFSFileList ----

TSFSFileList::TSFSFileList(TSFSRegistry& registry, TSFSVolume& volume) : FRegistry(registry), FVolume(&volume) {
  TVolumeInfo* rec = FRegistry.FindRecordByVolume(FVolume);
  if (rec == nullptr) throw std::logic_error("TSFSFileList: the volume is not mounted");
  ++rec->FOpenedFilesCount;
}

TSFSFileList::~TSFSFileList() {
  TVolumeInfo* rec = FRegistry.FindRecordByVolume(FVolume);
  if (rec == nullptr) return;
  --rec->FOpenedFilesCount;
  FRegistry.ReleaseCheck(rec);
}

int32_t TSFSFileList::Count() const { return FVolume->GetFileCount(); }

TSFSFileInfo* TSFSFileList::File(int32_t index) const { return FVolume->GetFile(index); }

// ---- TOwnedPartialStream ----

TOwnedPartialStream::TOwnedPartialStream(TSFSRegistry& registry, TVolumeInfo* owner, TStreamRef source,
                                         int64_t start, int64_t size)
    : TSFSPartialStream(std::move(source), start, size), FRegistry(registry), FOwner(owner) {
  if (FOwner != nullptr) ++FOwner->FOpenedFilesCount;
}

TOwnedPartialStream::~TOwnedPartialStream() {
  // Whatever reads the volume's stream goes first; only then may the volume be released.
  DropSource();
  if (FOwner == nullptr || !FRegistry.IsMounted(FOwner)) return;
  --FOwner->FOpenedFilesCount;
  FRegistry.ReleaseCheck(FOwner);
}

}  // namespace pakmill
