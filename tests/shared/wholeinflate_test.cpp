// Inflating a whole stream in one call must give exactly what the streaming inflater gives, or
// nothing at all; and the fast CRC-32 must be zlib's.
#include "shared/wholeinflate.h"

#include <gtest/gtest.h>
#include <zlib.h>  // crc32, the reference

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "shared/checksum.h"
#include "shared/stream.h"
#include "shared/xstreams.h"

namespace pakmill {
namespace {

using TBytes = std::vector<uint8_t>;

TBytes Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  TBytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TBytes Words(size_t n, unsigned seed) {
  static const char* const kWords[] = {"wall ", "door ", "\xEF\xF0\xE8 ", "light ", "\r\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return TBytes(s.begin(), s.end());
}

// What the streaming inflater makes of the stream, read to its end or to `size`; nullopt when
// it fails or (with a size) delivers fewer bytes.
std::optional<TBytes> Streamed(const TBytes& in, bool zlibWrapped, int64_t size) {
  try {
    std::unique_ptr<TStream> src = std::make_unique<TFixedMemoryStream>(in.data(), static_cast<int64_t>(in.size()));
    TUnZStream st(std::move(src), size, !zlibWrapped);
    TBytes out;
    uint8_t buf[4096];
    for (int64_t n; (n = st.Read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    if (size >= 0 && static_cast<int64_t>(out.size()) != size) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<TBytes> Whole(const TBytes& in, bool zlibWrapped, int64_t size, int64_t limit = int64_t{1} << 30) {
  std::optional<TWholeInflated> r = InflateWhole(in, zlibWrapped, size, limit);
  if (!r) return std::nullopt;
  return TBytes(r->bytes.get(), r->bytes.get() + r->size);
}

TEST(WholeInflate, GivesTheStreamedBytesOfEveryKindOfContent) {
  const TBytes contents[] = {{}, {'a'}, Words(100000, 1), Noise(70000, 2), TBytes(3 << 20, 0)};
  for (const TBytes& c : contents) {
    for (int level : {0, 1, 9}) {
      const TBytes z = ZlibCompress(c, level);
      EXPECT_EQ(Whole(z, true, -1), c) << c.size() << " bytes, level " << level;
      const TBytes raw = RawDeflate(c, level);
      EXPECT_EQ(Whole(raw, false, static_cast<int64_t>(c.size())), c) << c.size() << " bytes, level " << level;
    }
  }
}

TEST(WholeInflate, AnswersNothingWhereTheStreamingInflaterMustDecide) {
  const TBytes text = Words(50000, 3);
  const TBytes z = ZlibCompress(text);
  const TBytes raw = RawDeflate(text);
  const int64_t size = static_cast<int64_t>(text.size());

  TBytes badCheck = z;
  badCheck.at(badCheck.size() - 1) ^= 1;
  TBytes cut = z;
  cut.resize(cut.size() / 2);
  TBytes dictionary = z;  // FDICT set, check bits fixed up
  dictionary.at(1) = 0xBB;
  TBytes trailing = z;
  trailing.insert(trailing.end(), {1, 2, 3, 4});

  // A header that asks for a 512-byte window: zlib refuses distances beyond it.
  const TBytes smallWindow = ZlibCompress(text, 9, 9);

  struct TCase {
    const char* what;
    TBytes in;
    bool zlib;
    int64_t size;
    int64_t limit;
  } cases[] = {
      {"wrong check value", badCheck, true, -1, 1 << 30},
      {"cut in half", cut, true, -1, 1 << 30},
      {"preset dictionary", dictionary, true, -1, 1 << 30},
      {"small window", smallWindow, true, -1, 1 << 30},
      {"larger than the limit", z, true, -1, size - 1},
      {"known size above the limit", raw, false, size, size - 1},
      {"longer than the known size", raw, false, size - 1, 1 << 30},
      {"shorter than the known size", raw, false, size + 1, 1 << 30},
      {"header given to raw", z, false, size, 1 << 30},
      {"empty input", {}, true, -1, 1 << 30},
  };
  for (const TCase& c : cases) EXPECT_EQ(Whole(c.in, c.zlib, c.size, c.limit), std::nullopt) << c.what;

  // Bytes after the end of the stream are left alone, as the streaming inflater leaves them.
  EXPECT_EQ(Whole(trailing, true, -1), text);
  EXPECT_EQ(Streamed(trailing, true, -1), text);
  // Exactly at the limit is still in.
  EXPECT_EQ(Whole(z, true, -1, size), text);
}

// Damaged zlib streams: whatever the one call answers, the streaming inflater agrees with it.
TEST(WholeInflate, AgreesWithTheStreamingInflaterOnDamagedStreams) {
  std::mt19937 rng(11);
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    const TBytes content = i % 2 ? Words(rng() % 4000 + 1, i) : Noise(rng() % 2000 + 1, i);
    TBytes z = ZlibCompress(content, static_cast<int>(rng() % 10));
    const int flips = i % 4;  // every fourth stream is left whole
    for (int k = 0; k < flips; ++k) z[rng() % z.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
    const std::optional<TBytes> whole = Whole(z, true, -1, 1 << 20);
    if (!whole) continue;
    ++answered;
    EXPECT_EQ(Streamed(z, true, -1), whole) << "stream " << i;
  }
  EXPECT_GE(answered, 750);  // at least the undamaged ones
}

TEST(Crc32, IsZlibsCrc32InPiecesOfAnySize) {
  const TBytes data = Noise(100000, 5);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, data.size()}) {
    uint32_t crc = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
      crc = Crc32(crc, data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(crc, crc32(0, data.data(), static_cast<uInt>(data.size()))) << piece;
  }
  EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(Crc32(0x1234, data.data(), 0), 0x1234u);
}

}  // namespace
}  // namespace pakmill
