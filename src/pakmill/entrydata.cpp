#include "pakmill/entrydata.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "sfs/sfsZipFS.h"
#include "sfs/sfs_internal.h"
#include "shared/errors.h"
#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

// An inflater fills a whole request in one call, so large pieces mean few calls.
constexpr int64_t kReadPiece = int64_t{1} << 20;

// A new empty file in the temporary directory, already unlinked: it disappears with its stream.
std::unique_ptr<TFileStream> CreateSpillFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pakmill-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw EPakmillError("cannot create a temporary file in \"" + name.substr(0, name.rfind('/')) + "\"");
  ::close(fd);
  auto file = std::make_unique<TFileStream>(name, TFileStream::TMode::Create);
  ::unlink(name.c_str());
  return file;
}

}  // namespace

TEntryData::TEntryData(std::vector<uint8_t> data) : FMemory(std::move(data)), FSize(static_cast<int64_t>(FMemory.size())) {}

TEntryData::~TEntryData() = default;

std::unique_ptr<TEntryData> TEntryData::Read(TStream& st, int64_t size, int64_t memoryLimit) {
  std::unique_ptr<TEntryData> d(new TEntryData());
  std::vector<uint8_t> piece;
  for (;;) {
    const int64_t want = size >= 0 ? std::min(size - d->FSize, kReadPiece) : kReadPiece;
    if (want <= 0) break;
    if (d->FFile == nullptr && d->FSize + want > memoryLimit) {
      d->FFile = CreateSpillFile();
      d->FFile->WriteBuffer(d->FMemory.data(), d->FSize);
      d->FMemory = {};
      piece.resize(static_cast<size_t>(kReadPiece));
    }
    uint8_t* at;
    if (d->FFile == nullptr) {
      // The block grows with the data that arrives, never by what a header claims.
      d->FMemory.resize(static_cast<size_t>(d->FSize + want));
      at = d->FMemory.data() + d->FSize;
    } else {
      at = piece.data();
    }
    const int64_t n = st.Read(at, want);
    if (n <= 0) {
      if (size >= 0) throw EStreamError(kMsgStreamRead);
      break;
    }
    if (d->FFile != nullptr) d->FFile->WriteBuffer(at, n);
    d->FSize += n;
  }
  if (d->FFile == nullptr) {
    d->FMemory.resize(static_cast<size_t>(d->FSize));
    d->FMemory.shrink_to_fit();
  }
  return d;
}

std::unique_ptr<TStream> TEntryData::OpenStream() const {
  // A window, like the stream an entry opened by name reads through: seeks are clamped to the
  // data and writes refused the same way.
  if (FFile != nullptr) return std::make_unique<TSFSPartialStream>(*FFile, 0, FSize);
  std::unique_ptr<TStream> block = std::make_unique<TFixedMemoryStream>(FMemory.data(), FSize);
  return std::make_unique<TSFSPartialStream>(std::move(block), 0, FSize);
}

// ---- TEntryReader ----

TEntryReader::TEntryReader(TSFSRegistry& registry, const std::string& volumeName, TSFSVolume& volume,
                           int64_t memoryLimit)
    : FVolumeName(volumeName), FVolume(volume), FMemoryLimit(memoryLimit) {
  // Opening by name mounts the data-file name, which finds the first volume registered under its
  // virtual name; only when that is the input volume itself is a direct look-up the same thing.
  if (volumeName.empty() || volumeName.find("::") != std::string::npos) return;
  if (registry.Settings().sfsForceDiskForPrefixed) return;
  const std::string virtualName = sfs::internal::SplitDataName(volumeName).virtualName;
  for (const auto& rec : registry.Volumes()) {
    if (rec && StrEquCI1251(rec->FPackName, virtualName)) {
      FEnabled = rec->FVolume.get() == &volume;
      return;
    }
  }
}

std::unique_ptr<TEntryData> TEntryReader::Read(const std::string& path, const std::string& name) const {
  if (!FEnabled) return nullptr;
  const std::string inner = path + name;
  // The full name is split at its last "::"; a name that itself holds "::" splits elsewhere.
  const sfs::internal::TSplitFName split = sfs::internal::SplitFName(FVolumeName + "::" + inner);
  if (split.dataFile != FVolumeName || split.fileName != inner || inner.empty()) return nullptr;

  // The volume's own parsing of an entry name.
  std::string fn = inner;
  if (fn.front() == '/' || fn.front() == '\\') fn.erase(0, 1);
  std::replace(fn.begin(), fn.end(), '\\', '/');
  const size_t k = fn.rfind('/');
  const size_t cut = k == std::string::npos ? 0 : k + 1;
  const int32_t index = FVolume.FindFile(std::string_view(fn).substr(0, cut), std::string_view(fn).substr(cut));
  if (index < 0) return nullptr;
  try {
    std::unique_ptr<TStream> st = FVolume.OpenFileByIndex(index);
    if (!st) return nullptr;
    // An inflater that does not know its size would inflate everything to tell it; reading to
    // the end learns the same size on the way.
    const auto* unz = dynamic_cast<const TUnZStream*>(st.get());
    const int64_t size = unz != nullptr && unz->KnownSize() < 0 ? -1 : st->Size();
    return TEntryData::Read(*st, size, FMemoryLimit);
  } catch (const std::exception&) {
    return nullptr;  // the ordinary way reports it
  }
}

int64_t TEntryReader::SizeHint(const TSFSFileInfo& f) {
  if (f.Size() >= 0) return f.Size();
  if (const auto* z = dynamic_cast<const TSFSZipFileInfo*>(&f)) return z->FPackSz;
  return 0;
}

}  // namespace pakmill
