#include "sfs/sfsZipFS.h"

#include <algorithm>
#include <cstring>

#include "shared/checksum.h"
#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

// Checks a ZIP entry's CRC-32 while it is read from the start to the end in order. The
// detector reads a head and comes back to 0, the packer then reads everything: each pass from
// position 0 starts the check afresh, so reading an entry twice works.
class TZipCrcStream final : public TStream {
 public:
  TZipCrcStream(std::unique_ptr<TStream> inner, int64_t size, uint32_t crc, std::string name)
      : FInner(std::move(inner)), FSize(size), FExpected(crc), FName(std::move(name)) {}

  int64_t Read(void* buf, int64_t count) override {
    const int64_t at = FPos;
    const int64_t n = FInner->Read(buf, count);
    if (n > 0) FPos += n;
    if (count <= 0) return n;
    if (at == 0) {
      FCrc = 0;
      FDone = 0;
      FChecking = true;
    } else if (at != FDone) {
      FChecking = false;  // the read skipped or went back: the sequence is broken
    }
    if (n < 0) FChecking = false;  // a failing source: its own error, not a checksum one
    if (!FChecking) return n;
    if (n > 0) {
      FCrc = Crc32(FCrc, buf, static_cast<size_t>(n));
      FDone += n;
    }
    // The end: the expected length has been read. Data that stops early is not checked: the
    // reader's own short read says what is wrong (the data runs past the end of the file),
    // where a CRC mismatch would blame the bytes that are there.
    if (n == 0 && FDone < FSize) {
      FChecking = false;
    } else if (FDone >= FSize) {
      FChecking = false;
      if (FCrc != FExpected) throw XStreamError("CRC mismatch in " + FName);
    }
    return n;
  }

  int64_t Write(const void*, int64_t) override { throw XStreamError(kMsgReadOnlyStream); }

  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    FPos = FInner->Seek(offset, origin);
    return FPos;
  }

 private:
  std::unique_ptr<TStream> FInner;
  int64_t FSize;
  uint32_t FExpected;
  std::string FName;
  int64_t FPos = 0;
  uint32_t FCrc = 0;
  int64_t FDone = 0;  // bytes checked, contiguous from position 0
  bool FChecking = false;
};

}  // namespace

std::unique_ptr<TStream> sfs::internal::MakeCrcCheckStream(std::unique_ptr<TStream> inner, int64_t size, uint32_t crc,
                                                           std::string name) {
  return std::make_unique<TZipCrcStream>(std::move(inner), size, crc, std::move(name));
}

// ---- TSFSZipVolume ----

void TSFSZipVolume::ReadDirectory() {
  switch (FType) {
    case sfszvZIP:
      ZipReadDirectory(*this);
      return;
    case sfszvKVWAD:
      KvwadReadDirectory(*this);
      return;
    default:
      throw ESFSError("invalid archive");
  }
}

std::optional<TSFSEntryStorage> TSFSZipVolume::EntryStorage(int32_t index) {
  // The base gives a stored entry's window; a ZIP entry may be compressed and carry a CRC.
  std::optional<TSFSEntryStorage> s = TSFSVolume::EntryStorage(index);
  const auto* fi = s ? dynamic_cast<const TSFSZipFileInfo*>(GetFile(index)) : nullptr;
  if (fi == nullptr) return std::nullopt;
  if (fi->FMethod != kZipMethodStored) {
    s->method = fi->FMethod == kZipMethodZlib ? TSFSEntryStorage::TMethod::Zlib : TSFSEntryStorage::TMethod::Deflate;
    s->storedSize = fi->FPackSz;
  }
  if (FType == sfszvZIP && fi->FCrcKnown) {
    s->crcKnown = true;
    s->crc = fi->FCrc;
  }
  return s;
}

std::unique_ptr<TStream> TSFSZipVolume::OpenFileByIndex(int32_t index) {
  try {
    return TSFSVolume::OpenFileByIndex(index);
  } catch (const std::exception&) {
    return nullptr;  // the caller reports the entry as not found
  }
}

// ---- TSFSZipVolumeFactory ----

bool TSFSZipVolumeFactory::IsMyVolumePrefix(std::string_view prefix) {
  for (const char* p : {"zip", "pk3", "kvz", "kvwad", "kvzip"}) {
    if (StrEquCI1251(prefix, p)) return true;
  }
  return false;
}

std::unique_ptr<TSFSVolume> TSFSZipVolumeFactory::Produce(std::string_view /*prefix*/, const std::string& fileName,
                                                          TStream& st) {
  TSFSZipVolumeType kind = sfszvNone;
  uint8_t sig[4];
  st.ReadBuffer(sig, 4);
  st.Seek(-4, TSeekOrigin::Current);
  // A local header, or the end record that is all an empty archive has. Anything in front of
  // the first header (a self-extractor stub) is not taken.
  if (sig[0] == 'P' && sig[1] == 'K' && ((sig[2] == 3 && sig[3] == 4) || (sig[2] == 5 && sig[3] == 6))) {
    kind = sfszvZIP;
  } else if (KvwadCheckMagic(st)) {
    kind = sfszvKVWAD;
  } else {
    return nullptr;
  }
  auto vol = std::make_unique<TSFSZipVolume>(fileName, &st, kind);
  vol->DoDirectoryRead();
  return vol;
}

}  // namespace pakmill
