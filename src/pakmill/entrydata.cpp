#include "pakmill/entrydata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pakmill/extension.h"
#include "platform/platform.h"
#include "shared/checksum.h"
#include "shared/compat.h"
#include "shared/errors.h"
#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

// An inflater fills a whole request in one call, so large pieces mean few calls.
constexpr int64_t kReadPiece = int64_t{1} << 20;
constexpr int64_t kFirstBlock = int64_t{16} << 10;
constexpr int64_t kLargestBlock = int64_t{4} << 20;

// A new empty file in the temporary directory that disappears with its stream.
std::unique_ptr<TFileStream> CreateSpillFile() {
  std::string folder;
  platform::TSysError err;
  platform::TFile file = platform::CreateSpillFile(folder, err);
  if (err) throw ESpillError("cannot create a temporary file in " + Quoted(folder) + ": " + err.Text());
  return std::make_unique<TFileStream>(folder + "/pakmill-XXXXXX", std::move(file));
}

// A temporary folder that fills up (or fails) while an entry goes into it has no file for the
// entry after all: the run takes that entry the way that needs none.
void WriteToSpill(TFileStream& file, const void* p, int64_t n) {
  try {
    file.WriteBuffer(p, n);
  } catch (const EFileError& e) {
    throw ESpillError(e.what());
  } catch (const EStreamError& e) {
    throw ESpillError(e.what());
  }
}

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
  std::optional<std::span<const uint8_t>> Block() const override { return FData.Block(); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? FPos : FData.Size();
    FPos = std::clamp<int64_t>(base + offset, 0, FData.Size());
    return FPos;
  }

 private:
  const TEntryData& FData;
  int64_t FPos = 0;
};

// Up to `limit` bytes of `st` from its position, fewer when it ends first.
TMallocBytes ReadUpTo(TStream& st, int64_t limit, int64_t& count) {
  TMallocBytes bytes = AllocateBytes(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  count = 0;
  while (count < limit) {
    const int64_t n = st.Read(bytes.get() + count, limit - count);
    if (n <= 0) break;
    count += n;
  }
  return bytes;
}

// Counts the bytes an inflater delivers the first time they are read.
class TCountedStream final : public TStream {
 public:
  TCountedStream(std::unique_ptr<TStream> inner, TInflateAllowance& allowance)
      : FInner(std::move(inner)), FAllowance(allowance), FPos(FInner->Position()) {}
  int64_t Read(void* buf, int64_t count) override {
    const int64_t n = FInner->Read(buf, count);
    if (n > 0) {
      FPos += n;
      if (FPos > FHigh) {
        FAllowance.Take(FPos - FHigh);
        FHigh = FPos;
      }
    }
    return n;
  }
  int64_t Write(const void* buf, int64_t count) override { return FInner->Write(buf, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    FPos = FInner->Seek(offset, origin);
    return FPos;
  }

 private:
  std::unique_ptr<TStream> FInner;
  TInflateAllowance& FAllowance;
  int64_t FPos = 0;
  int64_t FHigh = 0;  // the bytes counted so far
};

// Deflate's largest ratio is about 1,032 to 1; the bound leaves a margin above it.
constexpr int64_t kInflateRatio = 1100;

}  // namespace

// ---- TInflateAllowance ----

int64_t TInflateAllowance::LimitFor(int64_t inputSize) {
  if (inputSize < 0) return -1;
  return inputSize > INT64_MAX / kInflateRatio ? INT64_MAX : inputSize * kInflateRatio;
}

void TInflateAllowance::Take(int64_t n) {
  if (FLimit < 0 || n <= 0) return;
  const int64_t total = FTaken.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > FLimit || total < 0) {
    throw EInflateLimitError("the archive's data inflates to more than " + std::to_string(kInflateRatio) +
                             " times the archive's size (" + std::to_string(FLimit) +
                             " bytes): its records point at the same compressed data over and over, or it is damaged");
  }
}

std::unique_ptr<TStream> TInflateAllowance::Counted(const TSFSEntryStorage& storage, std::unique_ptr<TStream> content) {
  if (storage.method == TSFSEntryStorage::TMethod::Stored || FLimit < 0) return content;
  return std::make_unique<TCountedStream>(std::move(content), *this);
}

namespace {
std::unique_ptr<TStream> CountedBy(TInflateAllowance* allowance, const TSFSEntryStorage& s, std::unique_ptr<TStream> st) {
  return allowance != nullptr ? allowance->Counted(s, std::move(st)) : std::move(st);
}
}  // namespace

// ---- TEntryData ----

TEntryData::TEntryData(int64_t memoryLimit) : FMemoryLimit(memoryLimit), FAllowance(CurrentBufferAllowance()) {}

TEntryData::TEntryData(TMallocBytes bytes, int64_t size) : TEntryData(size) { Adopt(std::move(bytes), size); }

TEntryData::~TEntryData() { GiveBack(0); }

bool TEntryData::Reserve(int64_t bytes) {
  if (FFile != nullptr || bytes <= 0) return true;
  if (!FAllowance) {
    FReserved += bytes;
    return true;
  }
  // The kept part first, so that what is beyond it must fit beside it too.
  const int64_t kept = std::max<int64_t>(0, std::min(bytes, kKeptInMemory - FReserved));
  FAllowance->Take(kept);
  if (!FAllowance->TryTake(bytes - kept)) {
    FAllowance->Give(kept);
    return false;
  }
  FReserved += bytes;
  return true;
}

int64_t TEntryData::Available() const {
  if (FFile != nullptr) return 0;
  const int64_t kept = std::max<int64_t>(0, kKeptInMemory - FReserved);
  if (!FAllowance) return INT64_MAX;
  return kept + std::max<int64_t>(0, FAllowance->Limit() - FAllowance->Held() - kept);
}

void TEntryData::GiveBack(int64_t keep) {
  const int64_t excess = FReserved - std::max<int64_t>(keep, 0);
  if (excess <= 0) return;
  if (FAllowance) FAllowance->Give(excess);
  FReserved -= excess;
}

void TEntryData::Adopt(TMallocBytes bytes, int64_t size) {
  FBlocks.push_back({std::move(bytes), size, size});
  FBlockStart.push_back(FSize);
  FSize += size;
  FCapacity += size;
  if (const int64_t missing = FCapacity - FReserved; missing > 0) {  // it is here already
    if (FAllowance) FAllowance->Take(missing);
    FReserved += missing;
  }
  GiveBack(FCapacity);
}

void TEntryData::Trim() {
  if (FFile != nullptr || FBlocks.empty()) return;
  TBlock& b = FBlocks.back();
  if (b.used == b.capacity || b.used == 0) return;
  // Shrinking in place: the allocator keeps the block where it is and takes the rest back.
  void* p = std::realloc(b.bytes.get(), static_cast<size_t>(b.used));
  if (p == nullptr) return;
  (void)b.bytes.release();
  b.bytes.reset(static_cast<uint8_t*>(p));
  FCapacity -= b.capacity - b.used;
  b.capacity = b.used;
  GiveBack(FCapacity);
}

TEntryData::TBlock* TEntryData::Room(int64_t want, bool exact) {
  if (FBlocks.empty() || FBlocks.back().used == FBlocks.back().capacity) {
    int64_t cap = FBlocks.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * FBlocks.back().capacity);
    if (exact) cap = want;
    if (FReserved - FCapacity < cap && !Reserve(cap - (FReserved - FCapacity))) {
      // No room for the block: what every entry keeps in memory still fits in a smaller one.
      cap = std::min(cap, kKeptInMemory - FReserved);
      if (cap <= 0 || !Reserve(cap)) return nullptr;
    }
    FBlocks.push_back({AllocateBytes(static_cast<size_t>(cap)), cap, 0});
    FBlockStart.push_back(FSize);
    FCapacity += cap;
  }
  return &FBlocks.back();
}

void TEntryData::MoveToFile() {
  if (FFile != nullptr) return;
  std::unique_ptr<TFileStream> file = CreateSpillFile();
  for (const TBlock& b : FBlocks) WriteToSpill(*file, b.bytes.get(), b.used);
  FFile = std::move(file);
  FBlocks.clear();
  FBlockStart.clear();
  FCapacity = 0;
  GiveBack(0);
}

void TEntryData::Append(const void* p, int64_t n) {
  if (n <= 0) return;
  if (FFile == nullptr && FSize + n > FMemoryLimit) MoveToFile();
  const auto* at = static_cast<const uint8_t*>(p);
  while (n > 0 && FFile == nullptr) {
    TBlock* b = Room(n, false);
    if (b == nullptr) {  // the run's buffers are full: the rest goes where there is room
      MoveToFile();
      break;
    }
    const int64_t k = std::min(n, b->capacity - b->used);
    std::memcpy(b->bytes.get() + b->used, at, static_cast<size_t>(k));
    b->used += k;
    FSize += k;
    at += k;
    n -= k;
  }
  if (n > 0) {
    WriteToSpill(*FFile, at, n);
    FSize += n;
  }
}

std::optional<std::span<const uint8_t>> TEntryData::Block() const {
  if (FFile != nullptr || FBlocks.size() > 1) return std::nullopt;
  if (FBlocks.empty()) return std::span<const uint8_t>();
  return std::span<const uint8_t>(FBlocks[0].bytes.get(), static_cast<size_t>(FBlocks[0].used));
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

std::unique_ptr<TEntryData> TEntryData::Read(TStream& st, int64_t size, int64_t memoryLimit, TEarlyPack* pack) {
  auto d = std::make_unique<TEntryData>(memoryLimit);
  // A known size within the limit is read into one block (content detection takes it as it is);
  // beyond the limit, or the run's buffers, everything goes to the file at once.
  if (size > memoryLimit || !d->Reserve(size)) d->MoveToFile();
  std::unique_ptr<uint8_t[]> piece;  // for spilled data only
  for (;;) {
    int64_t want = size >= 0 ? size - d->FSize : kReadPiece;
    if (want <= 0) break;
    if (d->FFile == nullptr && size < 0 && d->FSize + std::min(want, kFirstBlock) > memoryLimit) d->MoveToFile();
    uint8_t* at = nullptr;
    bool inBlock = false;
    if (d->FFile == nullptr) {
      // Straight into the last block: no buffer in between, nothing cleared first.
      if (TBlock* b = d->Room(want, size >= 0)) {
        want = std::min(want, b->capacity - b->used);
        at = b->bytes.get() + b->used;
        inBlock = true;
      }
    }
    if (at == nullptr) {  // into the file, or there when the run's buffers have no more room
      want = std::min(want, kReadPiece);
      if (pack != nullptr) {  // by way of the pack's chunk, which needs them too
        const std::span<uint8_t> room = pack->Room();
        want = std::min(want, static_cast<int64_t>(room.size()));
        at = room.data();
      } else {
        if (!piece) piece = make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kReadPiece));
        at = piece.get();
      }
    }
    const int64_t n = st.Read(at, want);
    if (n <= 0) {
      if (size >= 0) throw EStreamError(kMsgStreamRead);
      break;
    }
    if (inBlock) {
      d->FBlocks.back().used += n;
      if (pack != nullptr) pack->WriteBuffer(at, n);
    } else {
      d->MoveToFile();
      WriteToSpill(*d->FFile, at, n);
      if (pack != nullptr) pack->Added(n);
    }
    d->FSize += n;
  }
  return d;
}

void TEntryData::WriteTo(TStream& out) const {
  for (const TBlock& b : FBlocks) out.WriteBuffer(b.bytes.get(), b.used);
  if (FFile == nullptr) return;
  const auto piece = make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kReadPiece));
  FFile->SetPosition(0);
  for (int64_t done = 0; done < FSize;) {
    const int64_t n = std::min(FSize - done, kReadPiece);
    FFile->ReadBuffer(piece.get(), n);
    out.WriteBuffer(piece.get(), n);
    done += n;
  }
}

std::unique_ptr<TStream> TEntryData::OpenStream() const {
  // A window, like the stream an entry opened by name reads through: seeks are clamped to the
  // data and writes refused the same way.
  if (FFile != nullptr) return std::make_unique<TSFSPartialStream>(*FFile, 0, FSize);
  std::unique_ptr<TStream> blocks = std::make_unique<TBlockStream>(*this);
  return std::make_unique<TSFSPartialStream>(std::move(blocks), 0, FSize);
}

int64_t TEntryDataWriter::Write(const void* buf, int64_t count) {
  FData.Append(buf, count);
  return count;
}

int64_t TEntryDataWriter::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset != 0 || origin == TSeekOrigin::Beginning) throw XStreamError(kMsgInvalidSeek);
  return FData.Size();
}

// ---- TEntrySource ----

int64_t TEntryLoad::MemoryBytes() const { return FByteCount + (FData ? FData->MemoryBytes() : 0); }

TEntrySource::TEntrySource(TSFSRegistry& registry, const std::string& volumeName, TSFSVolume& volume,
                           TInflateAllowance& allowance)
    : FRegistry(registry),
      FVolumeName(volumeName),
      FVolume(volume),
      FAllowance(allowance),
      FDirect(registry.OpensInVolume(volumeName, volume)) {}

std::optional<TEntrySource::TShareKey> TEntrySource::ShareKey(const TEntryJob& job) const {
  std::optional<TSFSEntryStorage> s;
  try {
    s = Find(job);
  } catch (...) {  // the entry's own turn reports what is wrong with it
  }
  if (!s || s->storedSize <= 0) return std::nullopt;
  return TShareKey{s->offset, s->storedSize, s->size, s->crc, static_cast<uint8_t>(s->method), s->crcKnown,
                   LoCaseStr1251(GetExt(job.name))};
}

std::optional<TSFSEntryStorage> TEntrySource::Find(const TEntryJob& job) const {
  // Listed paths and names are already in the volume's stored form: this is the look-up that
  // opening by name makes.
  const int32_t index = FDirect && !job.name.empty() ? FVolume.FindFile(job.path, job.name) : -1;
  return index >= 0 ? FVolume.EntryStorage(index) : std::nullopt;
}

std::unique_ptr<TStream> TEntrySource::OpenStreaming(const TEntryJob& job) const {
  if (const std::optional<TSFSEntryStorage> storage = Find(job)) {
    return FAllowance.Counted(*storage, TSFSVolume::OpenContent(*storage, FVolume.OpenStored(*storage)));
  }
  return FRegistry.OpenListedEntry(FVolumeName, job.path, job.name);
}

TEntryLoad TEntrySource::Locate(const TEntryJob& job, int64_t memoryLimit) const {
  using TMethod = TSFSEntryStorage::TMethod;
  TEntryLoad load;
  load.FAllowance = &FAllowance;
  try {
    std::optional<TSFSEntryStorage> storage = Find(job);
    if (storage) {
      // Opened by name, a stored entry is a window of its stored size, and a compressed one
      // knows its size only when the directory recorded it.
      load.FHeadSize = storage->method == TMethod::Stored ? std::max<int64_t>(0, storage->storedSize) : storage->size;
      if (FVolume.ReadsInParallel()) {
        load.FStored = FVolume.OpenStored(*storage);
      } else if (storage->method != TMethod::Stored && storage->storedSize <= memoryLimit) {
        load.FBytes = ReadUpTo(*FVolume.OpenStored(*storage), storage->storedSize, load.FByteCount);
      } else {
        const std::unique_ptr<TStream> content =
            FAllowance.Counted(*storage, TSFSVolume::OpenContent(*storage, FVolume.OpenStored(*storage)));
        const int64_t size = storage->method == TMethod::Stored ? content->Size() : storage->size;
        load.FData = TEntryData::Read(*content, size, memoryLimit);
        return load;
      }
      load.FStorage = std::move(storage);
      return load;
    }
    // Not found here (the disk directories may have it) or not to be looked up here.
    const std::unique_ptr<TStream> st = FRegistry.OpenListedEntry(FVolumeName, job.path, job.name);
    load.FHeadSize = st->Size();
    load.FData = TEntryData::Read(*st, load.FHeadSize, memoryLimit);
  } catch (...) {
    load.FError = std::current_exception();
    load.FStored.reset();
  }
  return load;
}

uint32_t TEarlyPacked::Finish(bool& aborted) {
  const uint32_t crc = pack->Finish(aborted);
  pack.reset();
  writer.reset();
  return crc;
}

TEntryContent TEntrySource::Load(TEntryLoad& load, int64_t memoryLimit, const TPackOptions* early) {
  using TMethod = TSFSEntryStorage::TMethod;
  const auto held = [](std::unique_ptr<TEntryData> data) {
    TEntryContent c;
    c.stream = data->OpenStream();
    c.data = std::move(data);
    return c;
  };
  // The volume's inflater read to the end, deflated on the way when asked.
  const auto streamed = [&](TStream& content, int64_t size) {
    if (early == nullptr || early->mode == TPackMode::Reference || early->crew == nullptr) {
      return held(TEntryData::Read(content, size, memoryLimit));
    }
    auto pack = std::make_unique<TEarlyPacked>();
    pack->packed = std::make_unique<TEntryData>(memoryLimit);
    pack->writer = std::make_unique<TEntryDataWriter>(*pack->packed);
    pack->pack = std::make_unique<TEarlyPack>(*pack->writer, *early);
    TEntryContent c = held(TEntryData::Read(content, size, memoryLimit, pack->pack.get()));
    if (pack->pack->Started()) c.early = std::move(pack);
    return c;
  };
  if (load.FError) std::rethrow_exception(load.FError);
  if (load.FData) return held(std::move(load.FData));
  const TSFSEntryStorage& s = *load.FStorage;
  if (s.method == TMethod::Stored) {
    // Read where it is, as often as the converters and the packer read it.
    TEntryContent c;
    c.stream = TSFSVolume::OpenContent(s, std::move(load.FStored));
    return c;
  }
  if (load.FStored && s.storedSize <= memoryLimit) {
    load.FBytes = ReadUpTo(*load.FStored, s.storedSize, load.FByteCount);
    load.FStored.reset();
  }
  if (load.FStored) {
    const std::unique_ptr<TStream> content =
        CountedBy(load.FAllowance, s, TSFSVolume::OpenContent(s, std::move(load.FStored)));
    return streamed(*content, s.size);
  }
  const std::span<const uint8_t> stored(load.FBytes.get(), static_cast<size_t>(load.FByteCount));
  const bool zlib = s.method == TMethod::Zlib;
  std::unique_ptr<TEntryData> data;
  // In one call only when the run's buffers have room for the whole content; otherwise it
  // streams into data that goes to a file.
  auto whole = std::make_unique<TEntryData>(memoryLimit);
  if (s.size <= memoryLimit && whole->Reserve(s.size)) {
    // An unrecorded size is found by inflating: up to what there is room for.
    const int64_t limit = s.size >= 0 ? memoryLimit : std::min(memoryLimit, whole->Available());
    if (std::optional<TWholeInflated> w = InflateWhole(stored, zlib, s.size, limit)) {
      if (!s.crcKnown || Crc32(0, w->bytes.get(), static_cast<size_t>(w->size)) == s.crc) {
        if (load.FAllowance != nullptr) load.FAllowance->Take(w->size);
        whole->Adopt(std::move(w->bytes), w->size);
        data = std::move(whole);
      }
    }
  }
  whole.reset();
  TEntryContent c;
  if (data) {
    c = held(std::move(data));
  } else {
    // The volume's own inflater over the copy takes what the one-call way left, and fails where
    // opening the entry by name would fail.
    std::unique_ptr<TStream> block = std::make_unique<TFixedMemoryStream>(stored.data(), load.FByteCount);
    const std::unique_ptr<TStream> content = load.FAllowance->Counted(
        s, TSFSVolume::OpenContent(s, std::make_unique<TSFSPartialStream>(std::move(block), 0, load.FByteCount)));
    c = streamed(*content, s.size);
  }
  load.FBytes.reset();
  load.FByteCount = 0;
  return c;
}

int64_t TEntrySource::SizeHint(int32_t index) const {
  const std::optional<TSFSEntryStorage> s = FVolume.EntryStorage(index);
  if (!s) return 0;
  return s->size >= 0 ? s->size : s->storedSize;
}

}  // namespace pakmill
