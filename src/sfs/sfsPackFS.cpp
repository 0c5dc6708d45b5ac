/*
 * Turns the directory of a PACK or SPAK archive into a volume's entry list. Produce peeks at the
 * header, picks the kind from the magic and checks the directory's bounds, then runs
 * DoDirectoryRead, which calls ReadDirectory to parse the header again and add the entries. Both
 * work on one stream, so its position matters between them.
 */
#include "sfs/sfsPackFS.h"

#include <cstring>
#include <vector>

#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

constexpr int kPackHeaderSize = 12;

int64_t RecordSize(TSFSPackVolumeType type) { return type == sfspvSIN ? 128 : 64; }

}  // namespace

void TSFSPackVolume::ReadDirectory() {
  if (FType != sfspvPAK && FType != sfspvSIN) throw ESFSError("invalid archive");
  TStream& st = *FFileStream;
  st.Seek(4, TSeekOrigin::Current);
  const int64_t dirOfs = ReadLongWord(st);
  const int64_t dirLen = ReadLongWord(st);
  const int64_t recSize = RecordSize(FType);
  const int64_t nameSize = recSize - 8;
  const int64_t count = dirLen / recSize;
  if (count == 0) return;

  // One read for the whole directory, once the stream is known to hold it (the factory has
  // checked this already; a volume built another way gets the same short-read failure).
  if (dirOfs + count * recSize > st.Size()) throw EStreamError(kMsgStreamRead);
  std::vector<uint8_t> dir(static_cast<size_t>(count * recSize));
  st.Seek(dirOfs, TSeekOrigin::Beginning);
  st.ReadBuffer(dir.data(), static_cast<int64_t>(dir.size()));

  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* rec = dir.data() + i * recSize;
    const void* zero = std::memchr(rec, 0, static_cast<size_t>(nameSize));
    // A name that fills its field has no terminating zero; its length is then the whole field, 56
    // bytes for PAK.
    const size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - rec) : static_cast<size_t>(nameSize);
    auto& fi = AddFile<TSFSFileInfo>();
    // The name may still hold folders; DoDirectoryRead later moves them to FPath, so "maps/a.bsp"
    // becomes "maps/" and "a.bsp".
    fi.FName.assign(reinterpret_cast<const char*>(rec), len);
    fi.FOfs = GetLE32(rec + nameSize);
    fi.FSize = GetLE32(rec + nameSize + 4);
  }
}

bool TSFSPackVolumeFactory::IsMyVolumePrefix(std::string_view prefix) {
  return StrEquCI1251(prefix, "pak") || StrEquCI1251(prefix, "sin");
}

std::unique_ptr<TSFSVolume> TSFSPackVolumeFactory::Produce(std::string_view /*prefix*/, const std::string& fileName,
                                                            TStream& st) {
  uint8_t hdr[kPackHeaderSize];
  st.ReadBuffer(hdr, kPackHeaderSize);
  // ReadDirectory skips the magic from the current position, so the header is unread first.
  st.Seek(-kPackHeaderSize, TSeekOrigin::Current);
  TSFSPackVolumeType kind;
  if (std::memcmp(hdr, "PACK", 4) == 0) {
    kind = sfspvPAK;
  } else if (std::memcmp(hdr, "SPAK", 4) == 0) {
    kind = sfspvSIN;
  } else {
    throw ESFSError("invalid archive");
  }
  // Taken as signed: a field of 0x80000000 or more turns negative and is refused below.
  const int64_t dirOfs = static_cast<int32_t>(GetLE32(hdr + 4));
  const int64_t dirLen = static_cast<int32_t>(GetLE32(hdr + 8));
  const int64_t size = st.Size();
  // The sum is 64-bit and cannot wrap. A PAK length of 100 is refused, as 100 % 64 leaves 36.
  if (dirOfs < 0 || dirLen < 0 || dirOfs > size || dirOfs + dirLen > size || dirLen % RecordSize(kind) != 0) {
    return nullptr;
  }
  auto vol = std::make_unique<TSFSPackVolume>(fileName, &st, kind);
  vol->DoDirectoryRead();
  return vol;
}

}  // namespace pakmill
