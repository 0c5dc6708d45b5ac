#include "pakmill/zipwriter.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "pakmill/zpack.h"
#include "shared/checksum.h"
#include "shared/compat.h"
#include "shared/utils.h"

namespace pakmill {

namespace {

// The local header's "version needed" carries 0x0A10, the value of the central header's
// "version made by", while the central header's own "version needed" is 0x0010. These values
// are part of the archive's bytes, which tools and players of the game compare.
constexpr uint16_t kVersionLocal = 0x0A10;
constexpr uint16_t kVersionMadeBy = 0x0A10;
constexpr uint16_t kVersionNeeded = 0x0010;
constexpr int kLocalHeaderSize = 30;
constexpr int kCrcFieldOffset = 14;
constexpr uint16_t kFlagUtf8Name = 0x0800;  // "language encoding": the name field is UTF-8

std::string LimitPrefix() { return "cannot write without ZIP64: "; }

// The name is the cause of some limits, so it may be up to 64 KiB long: a message shows its start.
std::string QuotedName(std::string_view name) { return Quoted(ShortStr(name)); }

void CheckNameFields(std::string_view name, size_t extraLength) {
  if (static_cast<int64_t>(name.size()) > kZipMaxFieldLength) {
    throw EZipLimitError(LimitPrefix() + "name longer than 65535 bytes: " + QuotedName(name));
  }
  if (static_cast<int64_t>(extraLength) > kZipMaxFieldLength) {
    throw EZipLimitError(LimitPrefix() + "UTF-8 name longer than 65526 bytes: " + QuotedName(name));
  }
}

class TByteWriter {
 public:
  explicit TByteWriter(std::vector<uint8_t>& buf) : FBuf(buf) {}
  void U16(uint16_t v) {
    uint8_t b[2];
    PutLE16(b, v);
    Append(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    PutLE32(b, v);
    Append(b, 4);
  }
  void Bytes(std::string_view s) { Append(s.data(), s.size()); }
  void Bytes(std::span<const uint8_t> s) { Append(s.data(), s.size()); }

 private:
  void Append(const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = FBuf.size();
    FBuf.resize(at + n);
    std::memcpy(FBuf.data() + at, p, n);
  }
  std::vector<uint8_t>& FBuf;
};

uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu); }

void PatchAt(TStream& out, int64_t pos, std::span<const uint8_t> bytes) {
  const int64_t end = out.Position();
  out.SetPosition(pos);
  out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  out.SetPosition(end);
}

}  // namespace

namespace internal {
void CheckEntryCount(int64_t count) {
  if (count > kZipMaxEntries) throw EZipLimitError(LimitPrefix() + "more than 65535 entries");
}
}  // namespace internal

std::string toUtf8(std::string_view name) { return Cp1251ToUtf8(name); }

std::string HeaderName(const TFileInfo& fi) {
  if (!fi.utf8) return fi.name;
  return fi.unicodeName.empty() ? toUtf8(fi.name) : fi.unicodeName;
}

std::vector<uint8_t> buildUtfExtra(std::string_view name, std::string_view unicodeName) {
  const std::string u = unicodeName.empty() ? toUtf8(name) : std::string(unicodeName);
  if (u == name) return {};
  std::vector<uint8_t> r;
  r.reserve(u.size() + 9);
  TByteWriter w(r);
  w.Bytes("up");
  w.U16(static_cast<uint16_t>(u.size() + 5));
  r.push_back(1);
  w.U32(Crc32(0, name.data(), name.size()));
  w.Bytes(u);
  return r;
}

namespace {

// Copies `size` bytes of `src` to `out` through a buffer of bounded size; returns their CRC-32.
uint32_t CopyData(TStream& out, TStream& src, int64_t size) {
  const auto buf = make_unique_for_overwrite<uint8_t[]>(kStoreBufferSize);
  uint32_t crc = 0;
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(size - done, kStoreBufferSize);
    src.ReadBuffer(buf.get(), n);
    out.WriteBuffer(buf.get(), n);
    done += n;
    crc = Crc32(crc, buf.get(), static_cast<size_t>(n));
  }
  return crc;
}

// The record's first fields and the limit checks, in the order every entry makes them.
TFileInfo BeginEntry(TStream& out, const std::string& name, std::string_view unicodeName, TZipNames names,
                     int64_t size, bool pack, std::vector<uint8_t>& extra) {
  TFileInfo fi;
  fi.pkofs = out.Position();
  fi.size = size;
  fi.method = fi.size > 0 ? 8 : 0;
  if (!pack) {
    fi.method = 0;
    fi.pksize = fi.size;
  }
  fi.name = name;
  fi.unicodeName = unicodeName;
  fi.utf8 = names == TZipNames::Utf8;

  // A UTF-8 name needs no second copy of itself.
  extra = fi.utf8 ? std::vector<uint8_t>() : buildUtfExtra(name, unicodeName);
  CheckNameFields(HeaderName(fi), extra.size());
  if (fi.size > kZipMax32) throw EZipLimitError(LimitPrefix() + "entry of 4 GiB or more: " + QuotedName(name));
  if (fi.pkofs > kZipMax32) throw EZipLimitError(LimitPrefix() + "archive reaches 4 GiB at " + QuotedName(name));
  return fi;
}

// The fields the local and the central header have in common, from the flags to the extra
// field length. Flags are 0 but for bit 11 on a UTF-8 name.
void WriteSharedFields(TByteWriter& w, const TFileInfo& fi, size_t nameSize, size_t extraSize) {
  w.U16(fi.utf8 ? kFlagUtf8Name : 0);  // flags
  w.U16(fi.method);
  w.U16(0);  // time
  w.U16(0);  // date
  w.U32(fi.crc);
  w.U32(Low32(fi.pksize));
  w.U32(Low32(fi.size));
  w.U16(static_cast<uint16_t>(nameSize));
  w.U16(static_cast<uint16_t>(extraSize));
}

// The local header with the record's current CRC and sizes.
void WriteLocalHeader(TStream& out, const TFileInfo& fi, std::span<const uint8_t> extra) {
  const std::string name = HeaderName(fi);
  std::vector<uint8_t> header;
  header.reserve(kLocalHeaderSize + name.size() + extra.size());
  TByteWriter w(header);
  w.Bytes("PK\x03\x04");
  w.U16(kVersionLocal);
  WriteSharedFields(w, fi, name.size(), extra.size());
  w.Bytes(name);
  w.Bytes(extra);
  out.WriteBuffer(header.data(), static_cast<int64_t>(header.size()));
}

}  // namespace

TFileInfo ZipPackedHeader(TStream& out, const std::string& name, int64_t size, uint32_t crc, int64_t packedSize,
                          std::string_view unicodeName, TZipNames names) {
  std::vector<uint8_t> extra;
  TFileInfo fi = BeginEntry(out, name, unicodeName, names, size, true, extra);
  fi.crc = crc;
  fi.pksize = packedSize;
  WriteLocalHeader(out, fi, extra);
  return fi;
}

TFileInfo ZipOne(TStream& out, const std::string& name, TStream& src, bool pack, TConsole& console,
                 std::string_view unicodeName, TZipNames names, const TPackOptions& packing) {
  std::vector<uint8_t> extra;
  TFileInfo fi = BeginEntry(out, name, unicodeName, names, src.Size(), pack, extra);
  WriteLocalHeader(out, fi, extra);  // CRC 0 (and size 0 when packed), patched after the data
  const int64_t crcPos = fi.pkofs + kCrcFieldOffset;

  if (pack) {
    if (fi.size == 0) {
      fi.method = 0;
      return fi;
    }
    const int64_t dataStart = out.Position();
    src.SetPosition(0);
    bool aborted = false;
    fi.crc = ZPack(out, src, aborted, packing);
    if (aborted) {
      // The stored copy starts over from a header of the same length and writes `size` data
      // bytes, so it covers every byte of the abandoned attempt.
      src.SetPosition(0);
      out.SetPosition(fi.pkofs);
      return ZipOne(out, name, src, false, console, unicodeName, names);
    }
    fi.pksize = out.Position() - dataStart;
    uint8_t patch[8];
    PutLE32(patch, fi.crc);
    PutLE32(patch + 4, Low32(fi.pksize));
    PatchAt(out, crcPos, patch);
    return fi;
  }

  src.SetPosition(0);
  fi.crc = CopyData(out, src, fi.size);
  uint8_t patch[4];
  PutLE32(patch, fi.crc);
  PatchAt(out, crcPos, patch);
  console.Out("(S) ");
  return fi;
}

std::vector<uint8_t> CentralDirectory(int64_t cdOffset, std::span<const TFileInfo> files) {
  internal::CheckEntryCount(static_cast<int64_t>(files.size()));
  if (cdOffset > kZipMax32) throw EZipLimitError(LimitPrefix() + "central directory starts beyond 4 GiB");

  std::vector<uint8_t> cd;
  TByteWriter w(cd);
  for (const TFileInfo& fi : files) {
    const std::string name = HeaderName(fi);
    const std::vector<uint8_t> extra = fi.utf8 ? std::vector<uint8_t>() : buildUtfExtra(fi.name, fi.unicodeName);
    CheckNameFields(name, extra.size());
    if (fi.size > kZipMax32 || fi.pksize > kZipMax32 || fi.pkofs > kZipMax32) {
      throw EZipLimitError(LimitPrefix() + "entry beyond 4 GiB: " + QuotedName(fi.name));
    }
    w.Bytes("PK\x01\x02");
    w.U16(kVersionMadeBy);
    w.U16(kVersionNeeded);
    WriteSharedFields(w, fi, name.size(), extra.size());
    w.U16(0);  // comment length
    w.U16(0);  // disk number start
    w.U16(0);  // internal attributes
    w.U32(0);  // external attributes
    w.U32(Low32(fi.pkofs));
    w.Bytes(name);
    w.Bytes(extra);
  }
  const int64_t cdSize = static_cast<int64_t>(cd.size());
  if (cdSize > kZipMax32 || cdOffset + cdSize > kZipMax32) {
    throw EZipLimitError(LimitPrefix() + "central directory reaches 4 GiB");
  }
  w.Bytes("PK\x05\x06");
  w.U16(0);  // this disk
  w.U16(0);  // disk where the central directory starts
  w.U16(static_cast<uint16_t>(files.size()));
  w.U16(static_cast<uint16_t>(files.size()));
  w.U32(Low32(cdSize));
  w.U32(Low32(cdOffset));
  w.U16(0);  // comment length
  return cd;
}

void WriteCentralDir(TStream& out, std::span<const TFileInfo> files) {
  const std::vector<uint8_t> cd = CentralDirectory(out.Position(), files);
  out.WriteBuffer(cd.data(), static_cast<int64_t>(cd.size()));
}

int64_t TZipOutput::Read(void* buf, int64_t count) {
  const int64_t n = FOut.Read(buf, count);
  if (n > 0) FPos += n;
  return n;
}

int64_t TZipOutput::Write(const void* buf, int64_t count) {
  if (count > 0 && FPos + count > kZipMax32) throw EZipLimitError(LimitPrefix() + "the archive reaches 4 GiB");
  const int64_t n = FOut.Write(buf, count);
  if (n > 0) FPos += n;
  return n;
}

int64_t TZipOutput::Seek(int64_t offset, TSeekOrigin origin) {
  FPos = FOut.Seek(offset, origin);
  return FPos;
}

}  // namespace pakmill
