// The PCX loader against files written by Pillow, netpbm and ImageMagick, each decoded by
// another tool.
#include <algorithm>
#include <string>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using testing::CheckFixture;
using testing::LoadWith;
using testing::TFixtureCase;

// Checks LoadPcx in two ways: on fixture files compared with stored reference pixels, and on small
// files built in memory by Pcx, whose expected bytes can be worked out by hand. The parameterised
// cases run through CheckFixture, which loads each file once for all images and once for the first
// only. Damaged input is covered by broken fixtures, by prefixes and mutated copies of good ones,
// and by headers whose claims the body does not meet.
class PcxFixtureTest : public ::testing::TestWithParam<TFixtureCase> {};

TEST_P(PcxFixtureTest, DecodesLikeAnotherDecoder) { CheckFixture(LoadPcx, GetParam()); }

// Images is left at its default of 1 in these cases. CaseName turns the path into a legal test
// name, since GoogleTest accepts only letters, digits and underscores: "pcx/rgb_pil.pcx" becomes
// "pcx_rgb_pil_pcx".
INSTANTIATE_TEST_SUITE_P(
    Files, PcxFixtureTest,
    ::testing::Values(TFixtureCase{"pcx/mono_pil.pcx", ifIndex8}, TFixtureCase{"pcx/pal8_pil.pcx", ifIndex8},
                      TFixtureCase{"pcx/gray_pil.pcx", ifGray8}, TFixtureCase{"pcx/rgb_pil.pcx", ifR8G8B8},
                      TFixtureCase{"pcx/ega_planes_ppm.pcx", ifIndex8},
                      TFixtureCase{"pcx/packed4_ppm.pcx", ifIndex8},
                      TFixtureCase{"pcx/packed2_ppm.pcx", ifIndex8},
                      TFixtureCase{"pcx/mono_color_ppm.pcx", ifIndex8},
                      TFixtureCase{"pcx/pal8_ppm.pcx", ifIndex8}, TFixtureCase{"pcx/rgb_ppm.pcx", ifR8G8B8},
                      TFixtureCase{"pcx/rgba_im.pcx", ifA8R8G8B8}),
    testing::CaseName);

TEST(PcxLoader, DamagedFixturesFailCleanly) {
  for (const char* file : {"pcx/rgb_truncated.pcx", "pcx/pal8_corrupt.pcx"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(LoadWith(LoadPcx, testing::ReadFixture(file)).Ok);
  }
}

TEST(PcxLoader, DamagedCopiesAreSafe) {
  for (const char* file : {"pcx/pal8_ppm.pcx", "pcx/ega_planes_ppm.pcx", "pcx/rgba_im.pcx"}) {
    SCOPED_TRACE(file);
    const auto data = testing::ReadFixture(file);
    // Neither helper looks at the loader's return value, because a cut or altered file may still
    // decode; what fails the test is an exception or a crash. Every length from 0 to one below the
    // full size is loaded, so the time grows with the square of the file size and fixtures added
    // here should be small.
    testing::CheckEveryPrefix(LoadPcx, data);
    testing::CheckMutations(LoadPcx, data);
  }
}

// A header for `width` x `height`, then `body`.
std::vector<uint8_t> Pcx(int bits, int planes, int width, int height, int bytesPerLine,
                         const std::vector<uint8_t>& body, int encoding = 1) {
  // The header is 128 bytes and starts out zeroed. Fields not set below stay zero, including the
  // 16-colour palette at offset 16, and the test of the standard palette depends on that.
  std::vector<uint8_t> d(128 + body.size(), 0);
  std::copy(body.begin(), body.end(), d.begin() + 128);
  d[0] = 0x0A;
  d[1] = 5;
  d[2] = static_cast<uint8_t>(encoding);
  d[3] = static_cast<uint8_t>(bits);
  // The header stores the last column and row, not the size, with the first ones left at 0. A
  // width of 65536 is therefore stored as 65535 (FF FF), the largest these 16-bit fields can
  // express.
  d[8] = static_cast<uint8_t>((width - 1) & 0xFF);
  d[9] = static_cast<uint8_t>((width - 1) >> 8);
  d[10] = static_cast<uint8_t>((height - 1) & 0xFF);
  d[11] = static_cast<uint8_t>((height - 1) >> 8);
  d[12] = 96;  // dpi
  d[14] = 96;
  d[65] = static_cast<uint8_t>(planes);
  // This counts the bytes of one plane's scan line including padding, so a full row takes planes x
  // bytesPerLine bytes once unpacked.
  d[66] = static_cast<uint8_t>(bytesPerLine & 0xFF);
  d[67] = static_cast<uint8_t>(bytesPerLine >> 8);
  return d;
}

TEST(PcxLoader, RunsCrossPlaneAndLineBoundariesAndPaddingIsDropped) {
  // 3 x 2 RGB, bytesPerLine 4 (one padding byte per plane): one run of 24 bytes of 9 covers
  // both scan lines of all three planes.
  const auto r = LoadWith(LoadPcx, Pcx(8, 3, 3, 2, 4, {0xC0 | 24, 9}));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(ifR8G8B8, r.Images[0].Format);
  // Four bytes per plane line, three planes and two rows make up the run of 24. Dropping the
  // padding byte of each plane line leaves 3 x 3 x 2 = 18.
  EXPECT_EQ(std::vector<uint8_t>(18, 9), r.Images[0].Bits);
  // The header's 96 dots per inch come back as pixels per metre, about 3779.5.
  EXPECT_NEAR(96 / 0.0254, r.State.Metadata().GetMetaItem(kMetaPhysicalResX), 1e-6);
  // Uncompressed data is read as it stands.
  const auto raw = LoadWith(LoadPcx, Pcx(8, 1, 2, 1, 2, {0, 255}, 0));
  ASSERT_TRUE(raw.Ok);
  EXPECT_EQ(ifGray8, raw.Images[0].Format);  // no palette at the end
  EXPECT_EQ((std::vector<uint8_t>{0, 255}), raw.Images[0].Bits);
}

TEST(PcxLoader, MonochromeWithoutPaletteIsBlackAndWhite) {
  const auto r = LoadWith(LoadPcx, Pcx(1, 1, 8, 1, 2, {0xA5, 0}));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(ifIndex8, r.Images[0].Format);
  // 0xA5 is 10100101 in binary and the highest bit is the leftmost pixel. The second byte of the
  // line is padding and yields no pixels.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1}), r.Images[0].Bits);
  EXPECT_EQ((TColor32Rec{0, 0, 0, 255}), r.Images[0].Palette[0]);
  EXPECT_EQ((TColor32Rec{255, 255, 255, 255}), r.Images[0].Palette[1]);
}

TEST(PcxLoader, SixteenColoursWithABlackHeaderPaletteUseTheStandardOne) {
  const auto r = LoadWith(LoadPcx, Pcx(4, 1, 2, 1, 2, {0x1E, 0}));
  ASSERT_TRUE(r.Ok);
  // One byte holds two pixels, high nibble first: 0x1E gives 1 and 14.
  EXPECT_EQ((std::vector<uint8_t>{1, 14}), r.Images[0].Bits);
  // TColor32Rec lists blue first, so entry 1 is a blue and entry 14 below is a yellow.
  EXPECT_EQ((TColor32Rec{0xAA, 0, 0, 255}), r.Images[0].Palette[1]);
  EXPECT_EQ((TColor32Rec{0x55, 0xFF, 0xFF, 255}), r.Images[0].Palette[14]);
}

TEST(PcxLoader, HostileFilesFailWithoutAllocating) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  };
  // Most entries break one rule by a countable amount. "runs end early" unpacks to 3 x 63 = 189
  // bytes where 64 x 64 = 4096 are needed, "uncompressed too short" has 3 bytes of 16, and "run
  // without value" announces two bytes but ends before the value.
  const Case cases[] = {
      // 65536 x 65536 x 4 planes from a few bytes: far more than runs of 63 can make.
      {"huge claim", Pcx(8, 4, 65536, 65536, 65535, {0xFF, 1, 0xFF, 1})},
      {"runs end early", Pcx(8, 1, 64, 64, 64, {0xFF, 1, 0xFF, 1, 0xFF, 1})},
      {"run without value", Pcx(8, 1, 2, 1, 2, {0xC2})},
      {"uncompressed too short", Pcx(8, 1, 4, 4, 4, {1, 2, 3}, 0)},
      {"bytes per line too small", Pcx(8, 1, 10, 1, 9, std::vector<uint8_t>(20, 1))},
      {"unknown kind", Pcx(4, 4, 2, 1, 2, std::vector<uint8_t>(20, 1))},
      {"unknown encoding", Pcx(8, 1, 2, 1, 2, {1, 2}, 2)},
      {"header only", std::vector<uint8_t>(Pcx(8, 1, 2, 1, 2, {}))},
      {"short header", std::vector<uint8_t>{0x0A, 5, 1, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(LoadWith(LoadPcx, c.file).Ok);
  }
}

}  // namespace
}  // namespace pakmill::imaging
