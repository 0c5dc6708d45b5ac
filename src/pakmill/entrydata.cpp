#include "pakmill/entrydata.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "sfs/sfsZipFS.h"
#include "sfs/sfs_internal.h"
#include "shared/checksum.h"
#include "shared/errors.h"
#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

// An inflater fills a whole request in one call, so large pieces mean few calls.
constexpr int64_t kReadPiece = int64_t{1} << 20;

// A new empty file in the temporary directory that disappears with its stream.
std::unique_ptr<TFileStream> CreateSpillFile() {
  std::string folder;
  platform::TSysError err;
  platform::TFile file = platform::CreateSpillFile(folder, err);
  if (err) throw EFileError("cannot create a temporary file in", folder, err.Text());
  return std::make_unique<TFileStream>(folder + "/pakmill-XXXXXX", std::move(file));
}

constexpr int64_t kFirstBlock = int64_t{16} << 10;
constexpr int64_t kLargestBlock = int64_t{4} << 20;

// A read-only view of the blocks (the window over it clamps seeks and refuses writes).
class TBlockStream final : public TStream {
 public:
  explicit TBlockStream(const TEntryData& data) : FData(data) {}
  int64_t Read(void* buf, int64_t count) override {
    const int64_t n = FData.CopyOut(FPos, buf, count);
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw XStreamError(kMsgReadOnlyStream); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? FPos : FData.Size();
    FPos = std::clamp<int64_t>(base + offset, 0, FData.Size());
    return FPos;
  }

 private:
  const TEntryData& FData;
  int64_t FPos = 0;
};

}  // namespace

TEntryData::TEntryData(std::vector<uint8_t> data) { Append(data.data(), static_cast<int64_t>(data.size())); }

TEntryData::TEntryData(TMallocBytes bytes, int64_t size) : FSize(size) {
  FBlocks.push_back({std::move(bytes), size, size});
  FBlockStart.push_back(0);
}

TEntryData::~TEntryData() = default;

void TEntryData::Append(const uint8_t* p, int64_t n) {
  while (n > 0) {
    if (FBlocks.empty() || FBlocks.back().used == FBlocks.back().capacity) {
      const int64_t cap = FBlocks.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * FBlocks.back().capacity);
      FBlocks.push_back({AllocateBytes(static_cast<size_t>(cap)), cap, 0});
      FBlockStart.push_back(FSize);
    }
    TBlock& b = FBlocks.back();
    const int64_t k = std::min(n, b.capacity - b.used);
    std::memcpy(b.bytes.get() + b.used, p, static_cast<size_t>(k));
    b.used += k;
    FSize += k;
    p += k;
    n -= k;
  }
}

int64_t TEntryData::CopyOut(int64_t pos, void* buf, int64_t count) const {
  if (pos < 0 || pos >= FSize || count <= 0) return 0;
  count = std::min(count, FSize - pos);
  // The block holding `pos`: the last one that starts at or before it.
  size_t i = static_cast<size_t>(std::upper_bound(FBlockStart.begin(), FBlockStart.end(), pos) - FBlockStart.begin()) - 1;
  auto* out = static_cast<uint8_t*>(buf);
  int64_t done = 0;
  while (done < count) {
    const TBlock& b = FBlocks[i];
    const int64_t at = pos + done - FBlockStart[i];
    const int64_t k = std::min(count - done, b.used - at);
    std::memcpy(out + done, b.bytes.get() + at, static_cast<size_t>(k));
    done += k;
    ++i;
  }
  return count;
}

std::unique_ptr<TEntryData> TEntryData::Read(TStream& st, int64_t size, int64_t memoryLimit) {
  std::unique_ptr<TEntryData> d(new TEntryData());
  std::unique_ptr<uint8_t[]> piece;  // for spilled data only
  for (;;) {
    int64_t want = size >= 0 ? size - d->FSize : kReadPiece;
    if (want <= 0) break;
    if (d->FFile == nullptr && d->FSize + std::min(want, kFirstBlock) > memoryLimit) {
      d->FFile = CreateSpillFile();
      for (const TBlock& b : d->FBlocks) d->FFile->WriteBuffer(b.bytes.get(), b.used);
      d->FBlocks.clear();
      d->FBlockStart.clear();
      piece = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kReadPiece));
    }
    uint8_t* at;
    if (d->FFile != nullptr) {
      want = std::min(want, kReadPiece);
      at = piece.get();
    } else {
      // Straight into the last block: no buffer in between, nothing cleared first.
      if (d->FBlocks.empty() || d->FBlocks.back().used == d->FBlocks.back().capacity) {
        int64_t cap = d->FBlocks.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * d->FBlocks.back().capacity);
        if (size >= 0) cap = std::min(cap, want);
        d->FBlocks.push_back({AllocateBytes(static_cast<size_t>(cap)), cap, 0});
        d->FBlockStart.push_back(d->FSize);
      }
      TBlock& b = d->FBlocks.back();
      want = std::min(want, b.capacity - b.used);
      at = b.bytes.get() + b.used;
    }
    const int64_t n = st.Read(at, want);
    if (n <= 0) {
      if (size >= 0) throw EStreamError(kMsgStreamRead);
      break;
    }
    if (d->FFile != nullptr) {
      d->FFile->WriteBuffer(at, n);
    } else {
      d->FBlocks.back().used += n;
    }
    d->FSize += n;
  }
  return d;
}

std::unique_ptr<TStream> TEntryData::OpenStream() const {
  // A window, like the stream an entry opened by name reads through: seeks are clamped to the
  // data and writes refused the same way.
  if (FFile != nullptr) return std::make_unique<TSFSPartialStream>(*FFile, 0, FSize);
  std::unique_ptr<TStream> blocks = std::make_unique<TBlockStream>(*this);
  return std::make_unique<TSFSPartialStream>(std::move(blocks), 0, FSize);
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

int32_t TEntryReader::Find(const std::string& path, const std::string& name) const {
  // Listed paths and names are already in the volume's stored form; this is the look-up
  // OpenEntry makes (and opening by name makes for every name without "::").
  if (!FEnabled || name.empty()) return -1;
  return FVolume.FindFile(path, name);
}

std::unique_ptr<TEntryData> TEntryReader::Read(const std::string& path, const std::string& name) const {
  const int32_t index = Find(path, name);
  if (index < 0) return nullptr;
  // A compressed entry is copied as stored and inflated in one call where that can be done.
  if (const std::unique_ptr<TStored> stored = LocateAt(index)) {
    return Fetch(*stored) ? Inflate(*stored, FMemoryLimit) : nullptr;
  }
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

std::unique_ptr<TEntryReader::TStored> TEntryReader::ReadStored(const std::string& path,
                                                                const std::string& name) const {
  std::unique_ptr<TStored> stored = LocateStored(path, name);
  if (stored && !Fetch(*stored)) return nullptr;
  return stored;
}

std::unique_ptr<TEntryReader::TStored> TEntryReader::LocateStored(const std::string& path,
                                                                  const std::string& name) const {
  const int32_t index = Find(path, name);
  return index < 0 ? nullptr : LocateAt(index);
}

std::unique_ptr<TEntryReader::TStored> TEntryReader::LocateAt(int32_t index) const {
  const auto* vol = dynamic_cast<const TSFSZipVolume*>(&FVolume);
  if (vol == nullptr || vol->FFileStream == nullptr) return nullptr;
  const auto* fi = dynamic_cast<const TSFSZipFileInfo*>(FVolume.GetFiles(index));
  if (fi == nullptr || fi->FMethod == kZipMethodStored || fi->FPackSz > FMemoryLimit) return nullptr;
  auto stored = std::make_unique<TStored>();
  stored->zlibWrapped = fi->FMethod == kZipMethodZlib;
  stored->size = fi->FSize;
  if (vol->FType == sfszvZIP && fi->FCrcKnown) {
    stored->crcKnown = true;
    stored->crc = fi->FCrc;
    stored->crcName = fi->FPath + fi->FName;
  }
  if (const auto* file = dynamic_cast<const TFileStream*>(vol->FFileStream)) {
    stored->fd = file->Handle();
    stored->offset = fi->FOfs;
    stored->length = std::max<int64_t>(0, fi->FPackSz);
    return stored;
  }
  try {
    // The window the volume puts under its inflater; it stops at the end of the file, so the
    // copy is never larger than what is there.
    TSFSPartialStream window(*vol->FFileStream, fi->FOfs, fi->FPackSz);
    TRawBytes& bytes = stored->bytes;
    bytes.resize(static_cast<size_t>(window.Size()));
    size_t at = 0;
    while (at < bytes.size()) {
      const int64_t n = window.Read(bytes.data() + at, static_cast<int64_t>(bytes.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    bytes.resize(at);
    return stored;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool TEntryReader::Fetch(TStored& stored) {
  if (stored.fd == platform::kNoFile) return true;
  TRawBytes& bytes = stored.bytes;
  try {
    bytes.resize(static_cast<size_t>(stored.length));
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t at = 0;
  // Up to the recorded length or the end of the file, whichever comes first.
  while (at < bytes.size()) {
    const int64_t n = platform::ReadAt(stored.fd, bytes.data() + at, static_cast<int64_t>(bytes.size() - at),
                                       stored.offset + static_cast<int64_t>(at));
    if (n < 0) return false;
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  bytes.resize(at);
  stored.fd = platform::kNoFile;
  return true;
}

std::unique_ptr<TEntryData> TEntryReader::Inflate(const TStored& stored, int64_t memoryLimit) {
  if (std::optional<TWholeInflated> whole = InflateWhole(stored.bytes, stored.zlibWrapped, stored.size, memoryLimit)) {
    if (!stored.crcKnown || Crc32(0, whole->bytes.get(), static_cast<size_t>(whole->size)) == stored.crc) {
      return std::make_unique<TEntryData>(std::move(whole->bytes), whole->size);
    }
  }
  try {
    // The volume's own chain, with the window over the copy instead of the file: it takes what
    // the one-call way left, and fails where the volume's stream would fail.
    std::unique_ptr<TStream> block =
        std::make_unique<TFixedMemoryStream>(stored.bytes.data(), static_cast<int64_t>(stored.bytes.size()));
    std::unique_ptr<TStream> window =
        std::make_unique<TSFSPartialStream>(std::move(block), 0, static_cast<int64_t>(stored.bytes.size()));
    std::unique_ptr<TStream> st = std::make_unique<TUnZStream>(std::move(window), stored.size, !stored.zlibWrapped);
    if (stored.crcKnown) st = sfs::internal::MakeCrcCheckStream(std::move(st), stored.size, stored.crc, stored.crcName);
    return TEntryData::Read(*st, stored.size, memoryLimit);
  } catch (const std::exception&) {
    return nullptr;
  }
}

int64_t TEntryReader::SizeHint(const TSFSFileInfo& f) {
  if (f.Size() >= 0) return f.Size();
  if (const auto* z = dynamic_cast<const TSFSZipFileInfo*>(&f)) return z->FPackSz;
  return 0;
}

}  // namespace pakmill
