// The PSD loader against documents written by ImageMagick, decoded by Pillow or ImageMagick.
#include <zlib.h>

#include <string>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using testing::CheckFixture;
using testing::LoadWith;
using testing::TFixtureCase;

class PsdFixtureTest : public ::testing::TestWithParam<TFixtureCase> {};

TEST_P(PsdFixtureTest, DecodesTheCompositeLikeAnotherDecoder) { CheckFixture(LoadPsd, GetParam()); }

// The expected formats range over binary, indexed, grey and colour layouts of 8 and 16 bits, with
// and without alpha. GoogleTest needs the names from CaseName to be unique.
INSTANTIATE_TEST_SUITE_P(Files, PsdFixtureTest,
                         ::testing::Values(TFixtureCase{"psd/rgb_rle.psd", ifR8G8B8},
                                           TFixtureCase{"psd/rgb_raw.psd", ifR8G8B8},
                                           TFixtureCase{"psd/rgba_rle.psd", ifA8R8G8B8},
                                           TFixtureCase{"psd/gray_rle.psd", ifGray8},
                                           TFixtureCase{"psd/graya_raw.psd", ifA8Gray8},
                                           TFixtureCase{"psd/rgb16_rle.psd", ifR16G16B16},
                                           TFixtureCase{"psd/rgba16_raw.psd", ifA16R16G16B16},
                                           TFixtureCase{"psd/gray16_rle.psd", ifGray16},
                                           TFixtureCase{"psd/indexed_rle.psd", ifIndex8},
                                           TFixtureCase{"psd/bitmap_rle.psd", ifBinary}),
                         testing::CaseName);

TEST(PsdLoader, DamagedFixturesFailCleanly) {
  for (const char* file : {"psd/rgb_truncated.psd", "psd/rgb_corrupt.psd"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(LoadWith(LoadPsd, testing::ReadFixture(file)).Ok);
  }
}

TEST(PsdLoader, DamagedCopiesAreSafe) {
  for (const char* file : {"psd/rgba_rle.psd", "psd/rgba16_raw.psd", "psd/indexed_rle.psd"}) {
    SCOPED_TRACE(file);
    const auto data = testing::ReadFixture(file);
    testing::CheckEveryPrefix(LoadPsd, data);
    testing::CheckMutations(LoadPsd, data);
  }
}

// A minimal document: header, empty sections, then `body` (compression and image data).
std::vector<uint8_t> Document(uint16_t channels, uint32_t height, uint32_t width, uint16_t depth,
                              uint16_t mode, const std::vector<uint8_t>& body,
                              const std::vector<uint8_t>& resources = {},
                              const std::vector<uint8_t>& colorData = {}) {
  // Signature, version 1 as a big-endian word, then six reserved zero bytes. The 14 bytes appended
  // next bring the header to 26.
  std::vector<uint8_t> d = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  // Appends the low n bytes of v, most significant first, as PSD stores its numbers: be(30000, 4)
  // adds 00 00 75 30. It appends straight to d, so the order of the calls is the order of the
  // fields.
  auto be = [&d](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  be(channels, 2);
  // Height comes before width in the file, and the parameters follow suit: Document(1, 1, 4, ...)
  // is one row of four pixels.
  be(height, 4);
  be(width, 4);
  be(depth, 2);
  be(mode, 2);
  be(colorData.size(), 4);
  d.insert(d.end(), colorData.begin(), colorData.end());
  be(resources.size(), 4);
  d.insert(d.end(), resources.begin(), resources.end());
  be(0, 4);  // layers
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

TEST(PsdLoader, ReadsPackBitsRunsAndTheResolution) {
  // 1 x 4 grey, RLE: one row of count 4: a run of three 7s then a literal 9.
  const std::vector<uint8_t> body = {0, 1, 0, 4, 0xFE, 7, 0, 9};
  // ResolutionInfo: 72 dpi both ways, as 16.16 fixed point.
  const std::vector<uint8_t> res = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0,  0, 0, 0, 16, 0, 72,
                                    0,   0,   0,   1,   0,    1,    0, 72, 0, 0, 0, 1,  0, 1};
  // 0xFE is -2 as a signed byte, which PackBits reads as 1 + 2 = 3 copies of the 7; the 0 after it
  // introduces 0 + 1 literal, the 9. Together they fill the row of four exactly.
  const auto r = LoadWith(LoadPsd, Document(1, 1, 4, 8, 1, body, res));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(ifGray8, r.Images[0].Format);
  EXPECT_EQ((std::vector<uint8_t>{7, 7, 7, 9}), r.Images[0].Bits);
  // The metadata holds pixels per metre: 72 per inch over 0.0254 metres per inch is about 2834.65.
  EXPECT_NEAR(72 / 0.0254, r.State.Metadata().GetMetaItem(kMetaPhysicalResX), 1e-6);
  EXPECT_NEAR(72 / 0.0254, r.State.Metadata().GetMetaItem(kMetaPhysicalResY), 1e-6);
}

TEST(PsdLoader, IndexedPaletteAndTransparentIndex) {
  std::vector<uint8_t> palette(768);
  for (int i = 0; i < 256; ++i) {
    // PSD keeps a palette as three planes of 256 bytes, so entry i is spread over offsets i, 256 +
    // i and 512 + i. Opposite ramps for red and green make a swapped channel visible.
    palette[i] = static_cast<uint8_t>(i);              // reds
    palette[256 + i] = static_cast<uint8_t>(255 - i);  // greens
    palette[512 + i] = 7;                              // blues
  }
  const std::vector<uint8_t> res = {'8', 'B', 'I', 'M', 0x04, 0x17, 0, 0, 0, 0, 0, 2, 0, 3};
  const auto r = LoadWith(LoadPsd, Document(1, 1, 2, 8, 2, {0, 0, 3, 200}, res, palette));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(ifIndex8, r.Images[0].Format);
  EXPECT_EQ((std::vector<uint8_t>{3, 200}), r.Images[0].Bits);
  // The record lists blue, green, red, alpha: entry 200 has blue 7, green 255 - 200 = 55 and red
  // 200.
  EXPECT_EQ((TColor32Rec{7, 55, 200, 255}), r.Images[0].Palette[200]);
  // Index 3 is the one named by the resource: its alpha drops to 0 while its colour stays.
  EXPECT_EQ((TColor32Rec{7, 252, 3, 0}), r.Images[0].Palette[3]);
}

// Does no filtering of its own: for compression 3 the caller passes samples already turned into
// differences.
std::vector<uint8_t> ZipBody(uint16_t compression, const std::vector<uint8_t>& planes) {
  std::vector<uint8_t> z(compressBound(planes.size()));
  // compress reads the buffer's capacity from n and leaves the stream's length there. The trim has
  // to come before the two compression bytes go in front, or it would cut the last two bytes of
  // the stream.
  uLongf n = z.size();
  EXPECT_EQ(Z_OK, compress(z.data(), &n, planes.data(), planes.size()));
  z.resize(n);
  z.insert(z.begin(), {static_cast<uint8_t>(compression >> 8), static_cast<uint8_t>(compression)});
  return z;
}

TEST(PsdLoader, ReadsZipCompositesWithAndWithoutPrediction) {
  // 3 x 1 RGB, 8-bit: planes R, G, B.
  const auto plain = LoadWith(LoadPsd, Document(3, 1, 3, 8, 3, ZipBody(2, {10, 20, 30, 40, 50, 60, 70, 80, 90})));
  ASSERT_TRUE(plain.Ok);
  // The planes are interleaved with blue first: pixel 0 takes 70, 40 and 10 from the starts of
  // planes B, G and R.
  EXPECT_EQ((std::vector<uint8_t>{70, 40, 10, 80, 50, 20, 90, 60, 30}), plain.Images[0].Bits);
  // Prediction: each row holds differences from the sample to its left.
  const auto predicted = LoadWith(LoadPsd, Document(1, 1, 3, 8, 1, ZipBody(3, {10, 5, 251})));
  ASSERT_TRUE(predicted.Ok);
  // Sums wrap at 8 bits: 10, then 10 + 5 = 15, then 15 + 251 = 266, which leaves 10.
  EXPECT_EQ((std::vector<uint8_t>{10, 15, 10}), predicted.Images[0].Bits);
  // 16-bit prediction works on big-endian words, carrying between the bytes.
  const auto wide = LoadWith(LoadPsd, Document(1, 1, 2, 16, 1, ZipBody(3, {0x00, 0xFF, 0x00, 0x02})));
  ASSERT_TRUE(wide.Ok);
  EXPECT_EQ(ifGray16, wide.Images[0].Format);
  // 0x00FF + 0x0002 = 0x0101, a carry that adding byte by byte would lose. The result is stored
  // low byte first.
  EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x00, 0x01, 0x01}), wide.Images[0].Bits);
  // A stream that ends before the planes are complete.
  EXPECT_FALSE(LoadWith(LoadPsd, Document(1, 2, 3, 8, 1, ZipBody(2, {1, 2, 3}))).Ok);
}

TEST(PsdLoader, HostileDocumentsFailWithoutAllocating) {
  struct Case {
    const char* what;
    std::vector<uint8_t> doc;
  };
  // 30000 x 30000 x 3 claims 2.7 billion bytes against three present. 0x81 stands for 128 copies,
  // so one pair reaches 128 of 30000 bytes in one case and overshoots a row of 4 in another. A
  // literal count byte of 3 announces four bytes for a row of two. 30001 is one past the PSD limit
  // of 30000.
  const Case cases[] = {
      // Raw data far short of what 30000 x 30000 needs.
      {"raw too short", Document(3, 30000, 30000, 8, 3, {0, 0, 1, 2, 3})},
      // RLE: row counts too small to expand to a 30000-byte row (a pair gives at most 128 bytes).
      {"rle rows cannot fill", Document(1, 2, 30000, 8, 1, {0, 1, 0, 2, 0, 2, 0x81, 0, 0x81, 0})},
      {"rle count beyond data", Document(1, 1, 4, 8, 1, {0, 1, 0x7F, 0xFF, 0xFD, 1})},
      {"run overshoots row", Document(1, 1, 4, 8, 1, {0, 1, 0, 2, 0x81, 5})},
      {"literal overshoots row", Document(1, 1, 2, 8, 1, {0, 1, 0, 5, 3, 1, 2, 3, 4})},
      {"zip bomb claim", Document(1, 30000, 30000, 8, 1, {0, 2, 0x78, 0x9C, 0x03, 0x00})},
      {"zip stream damaged", Document(1, 1, 4, 8, 1, {0, 2, 0x78, 0x9C, 0xFF, 0xFF, 0xFF})},
      {"unknown compression", Document(1, 1, 1, 8, 1, {0, 9, 0})},
      {"width beyond limit", Document(1, 1, 30001, 8, 1, {0, 0})},
      {"zero channels", Document(0, 1, 1, 8, 1, {0, 0, 0})},
      {"rgb with two channels", Document(2, 1, 1, 8, 3, {0, 0, 1, 2})},
      {"indexed without palette", Document(1, 1, 1, 8, 2, {0, 0, 0})},
      {"cmyk", Document(4, 1, 1, 8, 4, {0, 0, 1, 2, 3, 4})},
      {"depth 7", Document(1, 1, 1, 7, 1, {0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(LoadWith(LoadPsd, c.doc).Ok);
  }
}

}  // namespace
}  // namespace pakmill::imaging
