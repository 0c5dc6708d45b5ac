// Test streams and a small independent ZIP reader for the writer and packer tests.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "shared/errors.h"
#include "shared/stream.h"
#include "shared/utils.h"
#include "support/streams.h"

namespace pakmill::testing_util {

using ::pakmill::testing::TPieceStream;

// Accepts every write and seek without storing anything: an output already 4 GiB long.
class TNullStream final : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    FPos += count;
    FEnd = std::max(FEnd, FPos);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Moves the position alone; FEnd grows in Write. A test can therefore seek to 4 GiB and still
    // read FEnd == 0 as proof that nothing was written.
    FPos = (origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? FPos : FEnd) + offset;
    return FPos;
  }
  int64_t FPos = 0;
  int64_t FEnd = 0;
};

// Refuses every write after the first `allowed` bytes.
class TFullDiskStream final : public TStream {
 public:
  explicit TFullDiskStream(int64_t allowed) : FAllowed(allowed) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buf, int64_t count) override {
    // The limit is a position, not a running total, so bytes before it can be rewritten after a
    // seek. With 10 allowed, 5 bytes written at position 8 are cut to 2, and the next write
    // returns 0; the stream itself throws nothing here.
    const int64_t n = std::min(count, FAllowed - FMem.Position());
    return n <= 0 ? 0 : FMem.Write(buf, n);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FMem.Seek(offset, origin); }

 private:
  int64_t FAllowed;
  TMemoryStream FMem;
};

// The standard fixes the sequence of mt19937, so a seed gives the same bytes everywhere. Such data
// does not shrink under deflate, which drives the writer to store it.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> r(n);
  for (auto& b : r) b = static_cast<uint8_t>(rng());
  return r;
}

// Repeats a few words in a fixed pseudo-random order, so the result deflates well and is the same
// on each run. The last word is cut to reach exactly `n` bytes.
inline std::vector<uint8_t> TextBytes(size_t n) {
  static const std::string kWords[] = {"texture ", "wall ", "floor ", "sky ", "door\n", "light ", "ceiling "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 7];
  s.resize(n);
  return Bytes(s);
}

inline std::vector<uint8_t> InflateRaw(std::span<const uint8_t> in, size_t expected) {
  // The spare byte exposes data longer than the record says: one byte too many still ends normally
  // and gives a size the caller rejects, and more than that leaves inflate short of Z_STREAM_END.
  std::vector<uint8_t> out(expected + 1);
  z_stream s{};
  // Negative window bits select raw deflate data, as ZIP entries hold it, without zlib header or
  // checksum.
  inflateInit2(&s, -15);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return out;
}

struct TParsedEntry {
  std::string name;
  std::vector<uint8_t> extra;
  uint16_t method = 0;
  uint32_t crc = 0;
  // `pkofs` is the offset of the local header, not of the data behind it.
  int64_t pksize = 0, size = 0, pkofs = 0;
  std::vector<uint8_t> data;  // uncompressed
};

// Reads an archive through its end record and central directory, checks that each local header
// agrees with its central record, and inflates every entry.
inline std::vector<TParsedEntry> ParseZip(const std::vector<uint8_t>& z) {
  auto fail = [](const char* what) { throw std::runtime_error(what); };
  if (z.size() < 22) fail("short archive");
  // The end record is taken to be the last 22 bytes, so an archive with a comment is rejected by
  // the signature check.
  const uint8_t* e = z.data() + z.size() - 22;
  if (GetLE32(e) != 0x06054B50) fail("no end record");
  const uint16_t count = GetLE16(e + 10);
  const uint32_t cdSize = GetLE32(e + 12);
  const uint32_t cdOfs = GetLE32(e + 16);
  // The directory must end exactly where the end record begins, which rules out stray bytes
  // between them.
  if (static_cast<size_t>(cdOfs) + cdSize != z.size() - 22) fail("central directory not before end record");
  std::vector<TParsedEntry> r;
  size_t p = cdOfs;
  for (int i = 0; i < count; ++i) {
    const uint8_t* c = z.data() + p;
    if (GetLE32(c) != 0x02014B50) fail("bad central header");
    TParsedEntry en;
    en.method = GetLE16(c + 10);
    en.crc = GetLE32(c + 16);
    en.pksize = GetLE32(c + 20);
    en.size = GetLE32(c + 24);
    const uint16_t nl = GetLE16(c + 28), xl = GetLE16(c + 30);
    en.pkofs = GetLE32(c + 42);
    en.name.assign(reinterpret_cast<const char*>(c + 46), nl);
    en.extra.assign(c + 46 + nl, c + 46 + nl + xl);
    p += 46 + nl + xl;
    const uint8_t* l = z.data() + en.pkofs;
    if (GetLE32(l) != 0x04034B50) fail("bad local header");
    // Sizes and CRC have to be in the local header already, so an entry that leaves them to a
    // trailing data descriptor fails here.
    if (GetLE16(l + 8) != en.method || GetLE32(l + 14) != en.crc || GetLE32(l + 18) != en.pksize ||
        GetLE32(l + 22) != en.size || GetLE16(l + 26) != nl || GetLE16(l + 28) != xl) {
      fail("local header differs from central header");
    }
    if (std::string(reinterpret_cast<const char*>(l + 30), nl) != en.name) fail("local name differs");
    if (!std::equal(en.extra.begin(), en.extra.end(), l + 30 + nl)) fail("local extra differs");
    std::span<const uint8_t> data(l + 30 + nl + xl, static_cast<size_t>(en.pksize));
    if (en.method == 8) {
      en.data = InflateRaw(data, static_cast<size_t>(en.size));
    } else {
      en.data.assign(data.begin(), data.end());
    }
    // For a stored entry this also demands that the compressed and uncompressed sizes are equal.
    if (static_cast<int64_t>(en.data.size()) != en.size) fail("size mismatch");
    if (Crc32(en.data) != en.crc) fail("CRC mismatch");
    r.push_back(std::move(en));
  }
  // Walking `count` records has to land on the end record; a wrong count or a wrong name or extra
  // length ends elsewhere.
  if (p != z.size() - 22) fail("central directory size mismatch");
  return r;
}

}  // namespace pakmill::testing_util
