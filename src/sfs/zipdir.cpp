// The directory of a ZIP archive. The reader is tolerant rather than complete: the central
// directory only says where the local headers are, and each entry's name, sizes and CRC-32 come
// from its local header (unless that defers them to a data descriptor); without an end record
// it scans the local headers from the start. Sizes and offsets are 32-bit and are not compared
// with the file size; whatever lies beyond the end of the stream fails at the read that reaches
// it, with "Stream read error". A member that the central directory lists must have its local
// header where the directory says: anything else there is damage (ESFSDamagedError), not the
// end of the archive, which only a scan meets by finding another signature.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sfs/sfsZipFS.h"
#include "shared/utils.h"

namespace pakmill {

namespace {

constexpr int64_t kTailMax = 65636;  // end record (22) + the longest comment (65535) + slack
constexpr int kEndRecordMin = 20;    // the end record fields read: up to the central directory offset
constexpr int kCentralHeaderRest = 42;
constexpr int kDescriptorRest = 12;
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;

bool IsSig(const uint8_t* p, uint8_t a, uint8_t b) { return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b; }

// Sequential reads with skips and jumps over the archive stream, through one 64 KB buffer: the
// directory is a long run of small structures, and reading each field from a file stream costs
// a system call apiece. The buffer never depends on a size taken from the archive.
class TBufferedReader {
 public:
  explicit TBufferedReader(TStream& st) : FSt(st), FBuf(kChunk) {}

  int64_t Position() const { return FPos; }
  void SetPosition(int64_t pos) { FPos = pos; }
  void Skip(int64_t n) { FPos += n; }

  // Exactly n bytes or "Stream read error".
  void Read(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (FPos < FBufStart || FPos >= FBufStart + FBufLen) Fill();
      const size_t at = static_cast<size_t>(FPos - FBufStart);
      const size_t k = std::min(n, static_cast<size_t>(FBufLen) - at);
      std::memcpy(out, FBuf.data() + at, k);
      out += k;
      n -= k;
      FPos += static_cast<int64_t>(k);
    }
  }
  uint16_t Word() {
    uint8_t b[2];
    Read(b, 2);
    return GetLE16(b);
  }
  uint32_t LongWord() {
    uint8_t b[4];
    Read(b, 4);
    return GetLE32(b);
  }

 private:
  static constexpr size_t kChunk = 65536;

  void Fill() {
    FBufStart = FPos;
    FBufLen = 0;
    if (FPos < 0 || FSt.Seek(FPos, TSeekOrigin::Beginning) != FPos) throw EStreamError(kMsgStreamRead);
    while (FBufLen < static_cast<int64_t>(kChunk)) {
      const int64_t got = FSt.Read(FBuf.data() + FBufLen, static_cast<int64_t>(kChunk) - FBufLen);
      if (got <= 0) break;
      FBufLen += got;
    }
    if (FBufLen == 0) throw EStreamError(kMsgStreamRead);
  }

  TStream& FSt;
  std::vector<uint8_t> FBuf;
  int64_t FBufStart = 0;
  int64_t FBufLen = 0;
  int64_t FPos = 0;
};

void ParseLFH(const uint8_t* p, TZLocalFileHeader& hdr) {
  hdr.Version = p[0];
  hdr.HostOS = p[1];
  hdr.Flags = GetLE16(p + 2);
  hdr.Method = GetLE16(p + 4);
  hdr.Time = GetLE32(p + 6);
  hdr.CRC = GetLE32(p + 10);
  hdr.PackSz = GetLE32(p + 14);
  hdr.UnpackSz = GetLE32(p + 18);
  hdr.FNameSz = GetLE16(p + 22);
  hdr.LocalExtraSz = GetLE16(p + 24);
}

// What a central directory header says about its entry. Only the local header offset is used
// for ordinary entries; the checksum and sizes stand in for a local header that defers them to
// a data descriptor.
struct TCentralRef {
  std::string name;  // as Windows-1251, for the messages about this member
  uint32_t localOfs = 0;
  uint32_t crc = 0;
  uint32_t packSz = 0;
  uint32_t unpackSz = 0;
};

// Finds the end record in the tail of the archive (the one nearest the end wins) and walks the
// central directory it points at. Returns false when there is no end record or the central
// directory is empty, which means: scan the local headers instead. The directory is read up to
// its stated size, or up to a record that ends it (a digital signature, a ZIP64 record, the end
// record); a record cut by that size, or anything else where a record should begin, would drop
// the members after it without a word, and fails as damage.
bool ReadCentralDirectory(TStream& st, TBufferedReader& rd, std::vector<TCentralRef>& refs) {
  const int64_t size = st.Size();
  const int64_t n = std::min(size, kTailMax);
  std::vector<uint8_t> tail(static_cast<size_t>(n));
  st.Seek(size - n, TSeekOrigin::Beginning);
  st.ReadBuffer(tail.data(), n);
  if (n < kEndRecordMin) return false;
  int64_t end = -1;
  for (int64_t i = n - kEndRecordMin; i >= 0; --i) {
    if (IsSig(tail.data() + i, 5, 6)) {
      end = i;
      break;
    }
  }
  if (end < 0) return false;
  uint32_t budget = GetLE32(tail.data() + end + 12);
  const uint32_t cdOfs = GetLE32(tail.data() + end + 16);
  if (budget == 0) return false;

  const auto damaged = [&](const char* what) {
    const std::string where = refs.empty() ? "the central directory at offset " + std::to_string(cdOfs)
                                           : "the central directory, after member " + Quoted(refs.back().name) + ",";
    return ESFSDamagedError(where + " " + what + ": the ZIP archive is damaged");
  };
  rd.SetPosition(cdOfs);
  while (budget >= 4) {
    uint8_t sig[4];
    rd.Read(sig, 4);
    budget -= 4;
    if (IsSig(sig, 1, 2)) {
      if (budget < kCentralHeaderRest) throw damaged("has a record cut short by its stated size");
      budget -= kCentralHeaderRest;
      uint8_t h[kCentralHeaderRest];
      rd.Read(h, kCentralHeaderRest);
      TCentralRef ref;
      ref.crc = GetLE32(h + 12);
      ref.packSz = GetLE32(h + 16);
      ref.unpackSz = GetLE32(h + 20);
      const uint32_t varLen = uint32_t{GetLE16(h + 24)} + GetLE16(h + 26) + GetLE16(h + 28);
      ref.localOfs = GetLE32(h + 38);
      if (varLen > budget) throw damaged("has a record cut short by its stated size");
      budget -= varLen;
      std::string name(GetLE16(h + 24), '\0');
      rd.Read(name.data(), name.size());
      ref.name = Utf8To1251(name);
      std::replace(ref.name.begin(), ref.name.end(), '\\', '/');
      rd.Skip(varLen - name.size());
      refs.push_back(ref);
    } else if (IsSig(sig, 7, 8)) {
      if (budget < kDescriptorRest) throw damaged("has a record cut short by its stated size");
      budget -= kDescriptorRest;
      rd.Skip(kDescriptorRest);
    } else if (IsSig(sig, 5, 5) || IsSig(sig, 6, 6) || IsSig(sig, 6, 7) || IsSig(sig, 5, 6)) {
      break;
    } else {
      throw damaged("holds something else where a record should begin");
    }
  }
  return true;
}

// A local header as the directory reader takes it in: the fixed fields, the name (decoded) and
// where the entry's data begins.
struct TLocalEntry {
  TZLocalFileHeader hdr;
  std::string name;
  std::string utf8Name;  // when the name was UTF-8 that Windows-1251 cannot hold whole
  int64_t dataOfs = 0;
};

// The UTF-8 name that Windows-1251 form `name` was made from, when that form has "?" for a
// character it could not hold.
std::string LostUtf8(std::string_view utf8, const std::string& name) {
  const std::vector<uint32_t> chars = Utf8CodePoints(utf8);
  if (chars.size() != name.size()) return {};
  for (size_t i = 0; i < chars.size(); ++i) {
    if (name[i] == '?' && chars[i] != '?') return std::string(utf8);
  }
  return {};
}

// The name field as Windows-1251, replaced by the name of an Info-ZIP Unicode Path extra field
// when the header has one that is well-formed UTF-8. A well-formed UTF-8 name field becomes
// Windows-1251 whatever flag bit 11 says; any other passes as it is, as a legacy name: overlong
// and other loose forms are never decoded, since they would turn into "/", "\" or NUL after
// the path clean-up has looked at the name. `utf8Name` receives the UTF-8 name when
// Windows-1251 cannot hold it.
std::string LocalEntryName(const uint8_t* var, const TZLocalFileHeader& hdr, std::string& utf8Name) {
  const std::string_view field(reinterpret_cast<const char*>(var), hdr.FNameSz);
  std::string name = Utf8To1251(field);
  utf8Name = LostUtf8(field, name);
  const uint8_t* x = var + hdr.FNameSz;
  for (size_t p = 0, rem = hdr.LocalExtraSz; rem >= 4;) {
    const uint16_t id = GetLE16(x + p);
    size_t len = GetLE16(x + p + 2);
    p += 4;
    rem -= 4;
    if (rem < len) break;
    if (id == kExtraUnicodePath && len > 5) {
      const uint8_t version = x[p];
      ++p;
      --len;
      --rem;
      // Version 1: a CRC-32 of the header name (not checked), the UTF-8 name.
      const std::string_view unicode(reinterpret_cast<const char*>(x + p + 4), len - 4);
      if (version == 1 && Utf8WellFormed(unicode)) {
        name = Utf8To1251(unicode);
        utf8Name = LostUtf8(unicode, name);
      }
    }
    p += len;
    rem -= len;
  }
  return name;
}

// Reads the local header at the reader's position, with its name and extra fields; false when
// none begins there (the first central header or end record ends a scan). headerBudget is
// what the archive has left for local headers: every byte of it belongs to at most one, since
// central directory records that point into each other's headers could otherwise make a small
// file yield names far larger than itself.
bool ReadLocalEntry(TBufferedReader& rd, int64_t& headerBudget, std::vector<uint8_t>& var, TLocalEntry& e) {
  uint8_t sig[4];
  rd.Read(sig, 4);
  if (IsSig(sig, 7, 8)) {  // a data descriptor left between entries
    rd.Skip(kDescriptorRest);
    rd.Read(sig, 4);
  }
  if (!IsSig(sig, 3, 4)) return false;

  uint8_t raw[kZLocalFileHeaderSize];
  rd.Read(raw, kZLocalFileHeaderSize);
  ParseLFH(raw, e.hdr);
  headerBudget -= 4 + kZLocalFileHeaderSize + e.hdr.FNameSz + e.hdr.LocalExtraSz;
  if (headerBudget < 0) throw ESFSError("local headers overlap");
  var.resize(size_t{e.hdr.FNameSz} + e.hdr.LocalExtraSz);
  rd.Read(var.data(), var.size());
  e.dataOfs = rd.Position();
  e.name = LocalEntryName(var.data(), e.hdr, e.utf8Name);
  return true;
}

// Lists one entry of the volume. ref is its central directory header, or nullptr in a scan.
void AddEntry(TSFSZipVolume& vol, TLocalEntry& e, const TCentralRef* ref) {
  const TZLocalFileHeader& hdr = e.hdr;
  const bool deferred = (hdr.Flags & kFlagDataDescriptor) != 0;
  uint32_t crc = hdr.CRC;
  bool crcKnown = !deferred;
  uint32_t packSz = hdr.PackSz;
  uint32_t unpackSz = hdr.UnpackSz;
  if (ref != nullptr && deferred) {
    // The local header defers CRC and sizes to a data descriptor, and the central directory
    // holds the same values. Writers leave 0 in some or all of the size fields (Info-ZIP
    // streaming keeps the uncompressed size), so each one left 0 is taken from there;
    // otherwise such an entry would come out empty.
    crc = ref->crc;
    crcKnown = true;
    if (packSz == 0) packSz = ref->packSz;
    if (unpackSz == 0) unpackSz = ref->unpackSz;
  }
  std::replace(e.name.begin(), e.name.end(), '\\', '/');
  std::replace(e.utf8Name.begin(), e.utf8Name.end(), '\\', '/');
  auto& fi = vol.AddFile<TSFSZipFileInfo>();
  fi.FName = std::move(e.name);
  fi.FUtf8Name = std::move(e.utf8Name);
  fi.FOfs = e.dataOfs;
  fi.FSize = unpackSz;
  fi.FMethod = static_cast<uint8_t>(hdr.Method);
  fi.FPackSz = fi.FMethod == kZipMethodStored ? fi.FSize : packSz;
  fi.FCrc = crc;
  fi.FCrcKnown = crcKnown;
}

// Why a member that the directory lists is left out, or empty when it is read.
std::string LeftOutReason(const TZLocalFileHeader& hdr) {
  if ((hdr.Flags & kFlagEncrypted) != 0) return "it is encrypted";
  if (hdr.Method == kZipMethodStored || hdr.Method == kZipMethodDeflate) return {};
  std::string method = "method " + std::to_string(hdr.Method);
  switch (hdr.Method) {
    case 1: method += " (shrink)"; break;
    case 6: method += " (implode)"; break;
    case 9: method += " (deflate64)"; break;
    case 12: method += " (bzip2)"; break;
    case 14: method += " (LZMA)"; break;
    case 93: method += " (zstd)"; break;
    case 95: method += " (xz)"; break;
    case 98: method += " (PPMd)"; break;
    default: break;
  }
  return "it is compressed with " + method + ", which pakmill does not unpack";
}

// The local header of central directory entry `ref` at the reader's position; fails naming the
// member when there is none, or it lies beyond the end of the file.
void ReadListedEntry(TBufferedReader& rd, const TCentralRef& ref, int64_t& headerBudget, std::vector<uint8_t>& var,
                     TLocalEntry& e) {
  bool found;
  try {
    found = ReadLocalEntry(rd, headerBudget, var, e);
  } catch (const EStreamError&) {
    throw ESFSDamagedError("the local header of member " + Quoted(ref.name) + " (at offset " +
                           std::to_string(ref.localOfs) +
                           " by the central directory) runs past the end of the file: the ZIP archive is damaged");
  }
  if (!found) {
    throw ESFSDamagedError("the central directory places member " + Quoted(ref.name) + " at offset " +
                           std::to_string(ref.localOfs) +
                           ", where no local header begins: the ZIP archive is damaged");
  }
}

}  // namespace

void ReadLFH(TStream& st, TZLocalFileHeader& hdr) {
  uint8_t b[kZLocalFileHeaderSize];
  st.ReadBuffer(b, kZLocalFileHeaderSize);
  ParseLFH(b, hdr);
}

void ZipReadDirectory(TSFSZipVolume& vol) {
  TStream& st = *vol.FFileStream;
  TBufferedReader rd(st);
  std::vector<TCentralRef> refs;
  const bool scan = !ReadCentralDirectory(st, rd, refs);
  if (!scan && refs.empty()) return;

  rd.SetPosition(0);
  std::vector<uint8_t> var;
  int64_t headerBudget = st.Size();
  for (size_t next = 0;;) {
    const TCentralRef* ref = nullptr;
    if (!scan) {
      if (next >= refs.size()) break;
      ref = &refs[next++];
      rd.SetPosition(ref->localOfs);
    }
    TLocalEntry e;
    if (ref != nullptr) {
      ReadListedEntry(rd, *ref, headerBudget, var, e);
    } else if (!ReadLocalEntry(rd, headerBudget, var, e)) {
      break;
    }

    const TZLocalFileHeader& hdr = e.hdr;
    const bool isDir = e.name.empty() || e.name.back() == '/' || e.name.back() == '\\';
    if (scan) {
      if ((hdr.Flags & kFlagDataDescriptor) != 0 && hdr.PackSz == 0 && !isDir) {
        // Nothing tells where this entry's data ends: listing it empty would lose its content,
        // and skipping 0 bytes would read its data as the next header.
        throw ESFSError("entry \"" + e.name + "\" has its sizes only in a data descriptor");
      }
      rd.SetPosition(e.dataOfs + hdr.PackSz);
    }
    if (isDir) continue;
    std::string leftOut = LeftOutReason(hdr);
    if (leftOut.empty()) {
      AddEntry(vol, e, ref);
    } else {
      std::replace(e.name.begin(), e.name.end(), '\\', '/');
      vol.FLeftOut.push_back({std::move(e.name), std::move(leftOut)});
    }
  }
}

}  // namespace pakmill
