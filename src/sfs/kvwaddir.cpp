// The directory of a legacy KVWAD archive: "KVWAD", version 1, a 16-bit record count, then
// 24-byte records (16 name bytes, data offset, stored size). A record with offset and size 0
// opens a section (a folder) for the records after it; an empty section name returns to the
// root. Entry data is one zlib stream per entry; its unpacked size is learnt by inflating.
#include <cstring>
#include <vector>

#include "sfs/sfsZipFS.h"
#include "shared/utils.h"

namespace pakmill {

namespace {

constexpr int kKvwadRecordSize = 24;
constexpr int kKvwadNameSize = 16;
constexpr int kKvwadMinSize = 10;

// In KVWAD names "\" is the folder delimiter and "/" an ordinary character, the reverse of the
// registry's convention, so both are translated before the registry splits the name.
std::string KvwadName(const uint8_t* field) {
  const void* zero = std::memchr(field, 0, kKvwadNameSize);
  const size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : kKvwadNameSize;
  std::string name(reinterpret_cast<const char*>(field), len);
  for (char& c : name) {
    if (c == '\\') {
      c = '/';
    } else if (c == '/') {
      c = '_';
    }
  }
  return name;
}

}  // namespace

bool KvwadCheckMagic(TStream& st) {
  if (st.Size() < kKvwadMinSize) return false;
  uint8_t magic[6];
  st.ReadBuffer(magic, 6);
  ReadWord(st);  // the record count; not part of the test, but the header must hold it
  st.Seek(-8, TSeekOrigin::Current);
  return std::memcmp(magic, "KVWAD\x01", 6) == 0;
}

void KvwadReadDirectory(TSFSZipVolume& vol) {
  TStream& st = *vol.FFileStream;
  st.Seek(6, TSeekOrigin::Current);
  const uint16_t count = ReadWord(st);
  if (count == 0) return;

  // The whole directory is read in one piece, but only once the stream is known to hold it: a
  // count from a damaged header must not size a buffer beyond the file.
  const int64_t dirSize = int64_t{count} * kKvwadRecordSize;
  if (st.Position() + dirSize > st.Size()) throw EStreamError(kMsgStreamRead);
  std::vector<uint8_t> dir(static_cast<size_t>(dirSize));
  st.ReadBuffer(dir.data(), dirSize);

  std::string folder;
  for (int i = 0; i < count; ++i) {
    const uint8_t* rec = dir.data() + static_cast<size_t>(i) * kKvwadRecordSize;
    std::string name = KvwadName(rec);
    const uint32_t ofs = GetLE32(rec + kKvwadNameSize);
    const uint32_t packSz = GetLE32(rec + kKvwadNameSize + 4);
    if (ofs == 0 && packSz == 0) {
      folder = name.empty() ? std::string() : name + "/";
      continue;
    }
    if (name.empty()) continue;
    auto& fi = vol.AddFile<TSFSZipFileInfo>();
    fi.FName = std::move(name);
    fi.FPath = folder;
    fi.FOfs = ofs;
    fi.FSize = -1;
    fi.FPackSz = packSz;
    fi.FMethod = kZipMethodZlib;
  }
}

}  // namespace pakmill
