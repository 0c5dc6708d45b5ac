// The Netpbm loader (P1..P7) against files written by netpbm and decoded by netpbm.
#include <string>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using namespace std::literals;
using testing::CheckFixture;
using testing::LoadWith;
using testing::TFixtureCase;

class PnmFixtureTest : public ::testing::TestWithParam<TFixtureCase> {};

TEST_P(PnmFixtureTest, DecodesLikeNetpbm) { CheckFixture(LoadPnm, GetParam()); }

// The sample limit decides the expected depth: maxvals 15 and 100 give 8-bit formats, 1000 gives a
// 16-bit one. Black and white with alpha is expected as 8-bit grey with alpha.
INSTANTIATE_TEST_SUITE_P(
    Files, PnmFixtureTest,
    ::testing::Values(TFixtureCase{"pnm/p1_comments.pbm", ifBinary}, TFixtureCase{"pnm/p4.pbm", ifBinary},
                      TFixtureCase{"pnm/p2_maxval100.pgm", ifGray8}, TFixtureCase{"pnm/p5.pgm", ifGray8},
                      TFixtureCase{"pnm/p5_maxval1000.pgm", ifGray16},
                      TFixtureCase{"pnm/p5_16.pgm", ifGray16}, TFixtureCase{"pnm/p3_maxval15.ppm", ifR8G8B8},
                      TFixtureCase{"pnm/p3_16.ppm", ifR16G16B16}, TFixtureCase{"pnm/p6.ppm", ifR8G8B8},
                      TFixtureCase{"pnm/p6_16.ppm", ifR16G16B16}, TFixtureCase{"pnm/multi.ppm", ifR8G8B8, 3},
                      TFixtureCase{"pnm/pam_bw.pam", ifBinary}, TFixtureCase{"pnm/pam_bwa.pam", ifA8Gray8},
                      TFixtureCase{"pnm/pam_gray.pam", ifGray8}, TFixtureCase{"pnm/pam_graya.pam", ifA8Gray8},
                      TFixtureCase{"pnm/pam_rgb.pam", ifR8G8B8}, TFixtureCase{"pnm/pam_rgba.pam", ifA8R8G8B8},
                      TFixtureCase{"pnm/pam_graya16.pam", ifA16Gray16},
                      TFixtureCase{"pnm/pam_rgba16.pam", ifA16R16G16B16}),
    testing::CaseName);

TEST(PnmLoader, MultiImageFileKeepsEachImageKind) {
  const auto r = LoadWith(LoadPnm, testing::ReadFixture("pnm/multi.ppm"));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(3u, r.Images.size());
  // The second and third images differ in format and width, so the loader has to choose both
  // afresh for each image and not once per file.
  EXPECT_EQ(ifR8G8B8, r.Images[1].Format);
  EXPECT_EQ(5, r.Images[1].Width);
  EXPECT_EQ(ifGray8, r.Images[2].Format);
  EXPECT_EQ(4, r.Images[2].Width);
}

TEST(PnmLoader, DamagedFixturesFailCleanly) {
  for (const char* file : {"pnm/p6_truncated.ppm", "pnm/p3_corrupt.ppm", "pnm/pam_no_endhdr.pam"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(LoadWith(LoadPnm, testing::ReadFixture(file)).Ok);
  }
}

TEST(PnmLoader, DamagedCopiesAreSafe) {
  // The selection covers ASCII and binary rasters, comments, 16-bit samples, several images in one
  // file and the keyword header of P7, because each takes a different way through parsing.
  for (const char* file :
       {"pnm/p1_comments.pbm", "pnm/p3_16.ppm", "pnm/p6_16.ppm", "pnm/multi.ppm", "pnm/pam_rgba16.pam"}) {
    SCOPED_TRACE(file);
    const auto data = testing::ReadFixture(file);
    testing::CheckEveryPrefix(LoadPnm, data);
    testing::CheckMutations(LoadPnm, data);
  }
}

// The length comes from the view, so zero bytes inside an sv literal survive, which binary rasters
// need.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(PnmLoader, ScalesSamplesAndInvertsPbm) {
  struct Case {
    std::string_view text;
    TImageFormat format;
    std::vector<uint8_t> bits;  // raw Bits of the result
  };
  // Samples scale to the full range with rounding: 2 of 4 gives 127.5 and so 128, 1 of 3 gives 85,
  // and 500 of 1000 gives 32768, stored low byte first as 00 80. In P1 and P4 a 1 is black and
  // becomes 0, whereas BLACKANDWHITE in P7 keeps its values. The P4 row of 10 pixels uses 0xAA and
  // the top two bits of 0x40; the other six bits are padding.
  const Case cases[] = {
      {"P1\n3 1\n1 0 1\n"sv, ifBinary, {0, 1, 0}},
      {"P1 3 1 101"sv, ifBinary, {0, 1, 0}},  // digits need no separator
      {"P2 3 1 4 0 2 4\n"sv, ifGray8, {0, 128, 255}},
      {"P2 2 1 255 300 7\n"sv, ifGray8, {255, 7}},  // above maxval: clamped
      {"P5 2 1 3\n\x01\x03"sv, ifGray8, {85, 255}},
      {"P4\n#c\n10 1\n\xAA\x40"sv, ifBinary, {0, 1, 0, 1, 0, 1, 0, 1, 1, 0}},
      {"P3 1 1 1000 1000 0 500\n"sv, ifR16G16B16, {0x00, 0x80, 0, 0, 0xFF, 0xFF}},  // stored B, G, R
      {"P6 1 1 255\n\x10\x20\x30"sv, ifR8G8B8, {0x30, 0x20, 0x10}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x01\x02\x03\x04"sv,
       ifA8R8G8B8,
       {3, 2, 1, 4}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00\x01"sv,
       ifBinary,
       {0, 1}},
      {"P7\n# comment\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x12\x34\xAB\xCD"sv,
       ifA16Gray16,
       {0x34, 0x12, 0xCD, 0xAB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = LoadWith(LoadPnm, Bytes(c.text));
    ASSERT_TRUE(r.Ok);
    // Exactly one image: a newline left after the samples must not be taken for the start of
    // another.
    ASSERT_EQ(1u, r.Images.size());
    EXPECT_EQ(c.format, r.Images[0].Format);
    EXPECT_EQ(c.bits, r.Images[0].Bits);
  }
}

TEST(PnmLoader, HostileHeadersFailWithoutAllocating) {
  // The sizes are picked to defeat naive arithmetic: 65536 x 65536 is 2^32, which wraps to zero in
  // 32 bits, and the largest P7 header asks for about 2^65 bytes, beyond 64 bits. The first entry
  // claims 30 GB of pixels and supplies three bytes.
  const char* cases[] = {
      "P6 100000 100000 255\n\x01\x02\x03",    // dimensions the data cannot back
      "P3 65536 65536 255\n1 2 3",             // the same in ASCII
      "P5 99999999999999999999 1 255\n",       // a number that would overflow
      "P5 2 1 65536\n\x00\x00\x00\x00",        // maxval out of range
      "P5 2 1 0\n\x00\x00",                    // maxval zero
      "P5 0 1 255\n",                          // no pixels
      "P2 2 1 255 12 99999999999999999999\n",  // an overflowing sample
      "P7\nWIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 4\nMAXVAL 65535\nENDHDR\n\x00",
      "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n\x00\x00\x00\x00\x00",  // too many channels
      "P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n\x00",                           // no DEPTH
      "P8 1 1 255\n\x00",
      "P6 1 1 255",  // no raster at all
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(LoadWith(LoadPnm, Bytes(c)).Ok);
  }
}

TEST(PnmLoader, TrailingDataAfterTheLastImageIsIgnoredButADamagedNextImageIsNot) {
  // The bytes after the raster do not begin with a Netpbm signature, so they end the file without
  // an error.
  EXPECT_TRUE(LoadWith(LoadPnm, Bytes("P5 1 1 255\n\x07\n\njunk")).Ok);
  // Here a second valid header follows. It needs 81 bytes and finds one, and the whole load fails
  // although the first image is intact. The P directly after \x07 is no hex digit, so it ends the
  // escape and starts the next signature.
  EXPECT_FALSE(LoadWith(LoadPnm, Bytes("P5 1 1 255\n\x07P5 9 9 255\n\x01")).Ok);
  // Only the first image wanted: the rest is not looked at.
  EXPECT_TRUE(LoadWith(LoadPnm, Bytes("P5 1 1 255\n\x07P5 9 9 255\n\x01"), false).Ok);
}

}  // namespace
}  // namespace pakmill::imaging
