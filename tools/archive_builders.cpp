/*
 * Builds KVWAD, ZIP and PACK/SPAK archives in memory, along with BMP and TGA headers, from small
 * appending helpers that write integers low byte first. Entry functions only fill in descriptions;
 * the Build functions compress the content, lay it out and derive offsets from the length of the
 * output so far. Optional fields in the entries and options replace computed values in the written
 * headers without moving the data, so an archive can be made to contradict itself. WriteFile puts
 * a finished block on disk and reports failure on stderr.
 */
#include "archive_builders.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace pakmill {

// Low byte first: 0x1234 is appended as 34 12.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

bool WriteFile(const std::string& name, std::span<const uint8_t> data, std::string_view tool) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "%.*s: cannot create \"%s\": %s\n", static_cast<int>(tool.size()), tool.data(),
                 name.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first in the condition so the file is closed even after a short write. Its
  // result counts too, because buffered bytes may reach the disk only then.
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "%.*s: cannot write \"%s\"\n", static_cast<int>(tool.size()), tool.data(), name.c_str());
    return false;
  }
  return true;
}

namespace {

void Put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
// `s` cut or padded with 0 bytes to exactly `n` bytes.
void PutField(std::vector<uint8_t>& out, std::string_view s, size_t n) {
  // The cut comes first, so the n - s.size() below cannot wrap around: "ABC" in a field of 5 gets
  // two zero bytes, "ABCDEFG" becomes "ABCDE" with none.
  s = s.substr(0, n);
  PutText(out, s);
  out.insert(out.end(), n - s.size(), 0);
}
uint32_t Size32(size_t n) { return static_cast<uint32_t>(n); }

// Compresses in a single call. windowBits also picks the wrapping: a positive value up to 15 gives
// a zlib header and checksum, a negative one a bare deflate stream.
std::vector<uint8_t> Deflate(std::span<const uint8_t> data, int level, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH has room to reach
  // Z_STREAM_END.
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Runs before rc is checked, so the zlib state is freed on the throwing path as well.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

void PutBmpHeader(std::vector<uint8_t>& out, int w, int h, int bits, uint32_t paletteColors, uint32_t imageSize) {
  // 14 bytes of file header, 40 of info header, then 4 per palette colour: 256 colours put the
  // pixels at 54 + 1024 = 1078.
  const uint32_t dataOffset = 54 + 4 * paletteColors;
  out.push_back('B');
  out.push_back('M');
  Put32(out, dataOffset + imageSize);
  Put32(out, 0);
  Put32(out, dataOffset);
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(w));
  // The sign survives the cast: in a BMP a positive height means rows stored bottom-up, a negative
  // one top-down.
  Put32(out, static_cast<uint32_t>(h));
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(bits));
  Put32(out, 0);  // BI_RGB
  Put32(out, imageSize);
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, paletteColors);
  Put32(out, 0);
}

void PutTgaHeader(std::vector<uint8_t>& out, int w, int h, int bits) {
  out.insert(out.end(), {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // no ID, no colour map, true colour
  Put16(out, static_cast<uint16_t>(w));
  Put16(out, static_cast<uint16_t>(h));
  out.push_back(static_cast<uint8_t>(bits));
  // 0x20 sets the top-left origin; 0x28 adds 8 in the low bits, the number of alpha bits in a
  // 32-bit pixel.
  out.push_back(bits == 32 ? 0x28 : 0x20);  // top-left origin, and the alpha bits
}

std::vector<uint8_t> ZlibCompress(std::span<const uint8_t> data, int level, int windowBits) {
  return Deflate(data, level, windowBits);
}

// Negative window bits leave out the zlib header and trailer, as ZIP method 8 expects.
std::vector<uint8_t> RawDeflate(std::span<const uint8_t> data, int level) { return Deflate(data, level, -15); }

uint32_t Crc32(std::span<const uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes a uInt length: feed large blocks in pieces.
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min<size_t>(data.size() - done, 1u << 30);
    crc = crc32(crc, data.data() + done, static_cast<uInt>(n));
    done += n;
  }
  return static_cast<uint32_t>(crc);
}

// ---- KVWAD ----

TKvwadRecord KvwadEntry(std::string name, std::vector<uint8_t> content) {
  TKvwadRecord r;
  r.name = std::move(name);
  r.data = std::move(content);
  return r;
}

TKvwadRecord KvwadEntry(std::string name, std::string_view content) { return KvwadEntry(std::move(name), Bytes(content)); }

TKvwadRecord KvwadStoredEntry(std::string name, std::vector<uint8_t> stored) {
  // The bytes go into the archive exactly as given, since clearing compress makes BuildKvwad skip
  // ZlibCompress.
  TKvwadRecord r = KvwadEntry(std::move(name), std::move(stored));
  r.compress = false;
  return r;
}

TKvwadRecord KvwadSection(std::string name) {
  TKvwadRecord r;
  r.kind = TKvwadRecord::TKind::Section;
  r.name = std::move(name);
  return r;
}

TKvwadRecord KvwadRaw(std::string name, uint32_t offset, uint32_t size) {
  TKvwadRecord r;
  r.kind = TKvwadRecord::TKind::Raw;
  r.name = std::move(name);
  r.rawOffset = offset;
  r.rawSize = size;
  return r;
}

std::vector<uint8_t> BuildKvwad(const std::vector<TKvwadRecord>& records, const TKvwadOptions& opt) {
  // Compression has to come first, because the directory precedes the data and needs the stored
  // sizes. Sections and raw records keep an empty block here.
  std::vector<std::vector<uint8_t>> stored(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const TKvwadRecord& r = records[i];
    if (r.kind == TKvwadRecord::TKind::Entry) stored[i] = r.compress ? ZlibCompress(r.data, opt.level) : r.data;
  }

  std::vector<uint8_t> out;
  PutField(out, opt.magic, 5);
  Put8(out, opt.version);
  Put16(out, opt.count.value_or(static_cast<uint16_t>(records.size())));
  // The header takes 5 + 1 + 2 = 8 bytes and each record 16 + 4 + 4 = 24, so two records put the
  // data at 56. This uses the real number of records, so an overridden count leaves the offsets
  // alone.
  uint32_t dataPos = Size32(8 + 24 * records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const TKvwadRecord& r = records[i];
    PutField(out, r.name, 16);
    switch (r.kind) {
      case TKvwadRecord::TKind::Entry:
        Put32(out, dataPos);
        Put32(out, Size32(stored[i].size()));
        // Only entries advance dataPos, in the same order as the blocks are appended below. With
        // an entry of 10 stored bytes, a section and another entry, the data starts at 80 and the
        // second entry at 90.
        dataPos += Size32(stored[i].size());
        break;
      case TKvwadRecord::TKind::Section:
        Put32(out, 0);
        Put32(out, 0);
        break;
      case TKvwadRecord::TKind::Raw:
        // Written unchecked, so a raw record may point anywhere, including past the end or into
        // another entry's data.
        Put32(out, r.rawOffset);
        Put32(out, r.rawSize);
        break;
    }
  }
  for (const auto& s : stored) PutBytes(out, s);
  // An empty record list yields just the 8-byte header, which is padded here with two zero bytes.
  if (out.size() < 10) out.resize(10, 0);
  return out;
}

// ---- ZIP ----

TZipEntry ZipStored(std::string name, std::string_view content) {
  TZipEntry e;
  e.name = std::move(name);
  e.data = Bytes(content);
  e.method = 0;
  return e;
}

TZipEntry ZipDeflated(std::string name, std::string_view content) {
  TZipEntry e = ZipStored(std::move(name), content);
  // Only marks the method; data stays unpacked until BuildZip compresses it, which needs the
  // original bytes for the CRC and unpacked size.
  e.method = 8;
  return e;
}

namespace {

constexpr uint32_t kDosTime = 0x5A8C6000;  // 2025-04-12 12:00:00, a fixed stamp for stable output

struct TZipPlaced {
  uint32_t localOffset = 0;
  uint32_t crc = 0;
  uint32_t packSize = 0;
  uint32_t unpackSize = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> extra;  // the Unicode Path record, shared by local and central headers
};

std::vector<uint8_t> UnicodePathExtra(const TZipEntry& e) {
  std::vector<uint8_t> x;
  if (!e.unicodePath) return x;
  Put16(x, 0x7075);
  // The length covers the version byte, the 4-byte CRC and the path, but not the tag and length
  // themselves: a 9-byte path gives 14.
  Put16(x, static_cast<uint16_t>(5 + e.unicodePath->size()));
  Put8(x, e.unicodePathVersion);
  // The CRC is of the name in the header, not of the Unicode path; readers use it to tell whether
  // the record still belongs to that name.
  Put32(x, Crc32(Bytes(e.name)));
  PutText(x, *e.unicodePath);
  return x;
}

void PutCentralHeader(std::vector<uint8_t>& out, const TZipEntry& e, const TZipPlaced& p) {
  PutText(out, "PK\x01\x02");
  Put16(out, 20);  // made by: MS-DOS, 2.0
  Put16(out, 20);  // needed
  Put16(out, p.flags);
  Put16(out, e.method);
  // One 32-bit write covers two fields: the low half is the time, the high half the date.
  Put32(out, kDosTime);
  Put32(out, p.crc);
  Put32(out, p.packSize);
  Put32(out, p.unpackSize);
  Put16(out, static_cast<uint16_t>(e.name.size()));
  Put16(out, static_cast<uint16_t>(p.extra.size()));
  Put16(out, 0);  // comment
  Put16(out, 0);  // disk
  Put16(out, 0);  // internal attributes
  Put32(out, 0);  // external attributes
  Put32(out, p.localOffset);
  PutText(out, e.name);
  PutBytes(out, p.extra);
}

void PutEndRecord(std::vector<uint8_t>& out, size_t count, uint32_t cdOffset, uint32_t cdSize, std::string_view comment) {
  PutText(out, "PK\x05\x06");
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(count));
  Put16(out, static_cast<uint16_t>(count));
  // The record stores size before offset, the reverse of this function's parameter order.
  Put32(out, cdSize);
  Put32(out, cdOffset);
  Put16(out, static_cast<uint16_t>(comment.size()));
  PutText(out, comment);
}

}  // namespace

std::vector<uint8_t> BuildZip(const std::vector<TZipEntry>& entries, const TZipOptions& opt) {
  if (opt.comment.size() > 0xFFFF) throw std::invalid_argument("ZIP comment longer than 65535 bytes");
  // Offsets are taken from out.size(), so they count the prefix: with 100 bytes in front, the
  // first local header is at 100.
  std::vector<uint8_t> out = opt.prefix;
  std::vector<TZipPlaced> placed(entries.size());

  for (size_t i = 0; i < entries.size(); ++i) {
    const TZipEntry& e = entries[i];
    TZipPlaced& p = placed[i];
    // Any method other than 8 leaves the data as it is, while the headers still carry the number
    // given.
    const std::vector<uint8_t> body = e.method == 8 ? RawDeflate(e.data) : e.data;
    p.localOffset = Size32(out.size());
    p.crc = e.crc.value_or(Crc32(e.data));
    p.packSize = e.packSize.value_or(Size32(body.size()));
    p.unpackSize = e.unpackSize.value_or(Size32(e.data.size()));
    p.flags = static_cast<uint16_t>(e.flags | (e.dataDescriptor ? 0x0008 : 0));
    p.extra = UnicodePathExtra(e);

    // localExtra goes into the local header only, so the extra length there can differ from the
    // one in the central directory.
    std::vector<uint8_t> localExtra = p.extra;
    PutBytes(localExtra, e.localExtra);
    PutText(out, "PK\x03\x04");
    Put8(out, 20);  // version needed
    Put8(out, 0);   // host OS
    Put16(out, p.flags);
    Put16(out, e.method);
    Put32(out, kDosTime);
    // With a data descriptor the local header holds zeros here; the values follow the body and
    // also stand in the central directory.
    Put32(out, e.dataDescriptor ? 0 : p.crc);
    Put32(out, e.dataDescriptor ? 0 : p.packSize);
    Put32(out, e.dataDescriptor ? 0 : p.unpackSize);
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, static_cast<uint16_t>(localExtra.size()));
    PutText(out, e.name);
    PutBytes(out, localExtra);
    PutBytes(out, body);
    if (e.dataDescriptor) {
      // The signature is optional in the format, so the descriptor takes 16 bytes with it and 12
      // without.
      if (e.descriptorSignature) PutText(out, "PK\x07\x08");
      Put32(out, p.crc);
      Put32(out, p.packSize);
      Put32(out, p.unpackSize);
    }
  }
  if (!opt.centralDirectory) return out;

  // Leaves a complete directory and end record for the first entry ahead of the real ones. A
  // reader has to search from the end of the file to find the right record.
  if (opt.staleEndRecord && !entries.empty()) {
    const uint32_t cdOffset = Size32(out.size());
    PutCentralHeader(out, entries[0], placed[0]);
    PutEndRecord(out, 1, cdOffset, Size32(out.size()) - cdOffset, "");
  }

  // The order may omit or repeat entries: {2, 0} lists the third and then the first, and the end
  // record says 2. An index out of range throws from at().
  std::vector<size_t> order = opt.centralOrder;
  if (order.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  }
  const uint32_t cdOffset = Size32(out.size());
  for (size_t i : order) PutCentralHeader(out, entries.at(i), placed.at(i));
  PutEndRecord(out, order.size(), cdOffset, Size32(out.size()) - cdOffset, opt.comment);
  return out;
}

// ---- PACK / SPAK ----

TPakEntry PakEntry(std::string name, std::string_view content) {
  TPakEntry e;
  e.name = std::move(name);
  e.data = Bytes(content);
  return e;
}

std::vector<uint8_t> BuildPak(const std::vector<TPakEntry>& entries, const TPakOptions& opt) {
  const size_t nameSize = opt.spak ? kSpakNameSize : kPackNameSize;
  std::vector<uint8_t> out;
  PutField(out, opt.magic.value_or(opt.spak ? "SPAK" : "PACK"), 4);
  Put32(out, 0);  // directory offset and length, patched below
  Put32(out, 0);

  std::vector<uint32_t> offsets;
  for (const TPakEntry& e : entries) {
    // Data starts after the 12-byte header, so entries of 10 and 4 bytes get offsets 12 and 22,
    // and the directory begins at 26.
    offsets.push_back(Size32(out.size()));
    PutBytes(out, e.data);
  }
  const uint32_t dirOffset = Size32(out.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const TPakEntry& e = entries[i];
    PutField(out, e.name, nameSize);
    // An override changes only the directory record; the data written above stays where it is.
    Put32(out, e.offset.value_or(offsets[i]));
    Put32(out, e.size.value_or(Size32(e.data.size())));
  }
  const uint32_t dirLength = Size32(out.size()) - dirOffset;
  const auto patch = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The directory's place is known only now, so the zeros written at bytes 4 and 8 are
  // overwritten, by the option's value if one is given.
  patch(4, opt.dirOffset ? static_cast<uint32_t>(*opt.dirOffset) : dirOffset);
  patch(8, opt.dirLength ? static_cast<uint32_t>(*opt.dirLength) : dirLength);
  return out;
}

}  // namespace pakmill
