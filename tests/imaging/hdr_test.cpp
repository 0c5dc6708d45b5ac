/*
 * Checks LoadHdr by comparing Radiance fixtures, float for float, with PFM references that ReadPfm
 * turns into top-down RGB. Other tests build tiny files from text headers and raw pixel bytes, to
 * see which headers and runs are refused, or feed in cut and altered fixtures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "imaging/loader_fixtures.h"

namespace pakmill::imaging {
namespace {

using testing::LoadWith;
using testing::ReadFixture;

// PFM reference (little-endian, bottom row first) as top-down R, G, B floats.
struct TFloatImage {
  int32_t Width = 0, Height = 0;
  std::vector<float> Rgb;
};

// On a size mismatch the result has its dimensions but an empty Rgb, so the caller must compare
// sizes before indexing. Only the sign of the scale is checked; its magnitude is not applied. The
// floats are copied as stored, which needs a little-endian host.
TFloatImage ReadPfm(const std::string& rel) {
  const auto d = ReadFixture(rel);
  std::istringstream in(std::string(d.begin(), d.end()));
  std::string magic;
  double scale = 0;
  TFloatImage img;
  in >> magic >> img.Width >> img.Height >> scale;
  // Skips the single whitespace byte after the scale, so that tellg gives the first byte of pixel
  // data.
  in.get();
  EXPECT_EQ(magic, "PF");
  EXPECT_LT(scale, 0);  // little-endian
  const size_t start = static_cast<size_t>(in.tellg()),
               count = static_cast<size_t>(img.Width) * img.Height * 3;
  EXPECT_EQ(d.size() - start, count * 4);
  if (d.size() - start != count * 4) return img;
  img.Rgb.resize(count);
  const size_t row = static_cast<size_t>(img.Width) * 3;
  for (int32_t y = 0; y < img.Height; ++y) {
    // Flips the rows: with a height of 3, file row 0 lands in row 2.
    std::memcpy(&img.Rgb[static_cast<size_t>(img.Height - 1 - y) * row], &d[start + y * row * 4], row * 4);
  }
  return img;
}

// Copies by the string's length, so zero bytes inside it are kept.
std::vector<uint8_t> ToBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class HdrDecodeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HdrDecodeTest, MatchesReferenceFloatsExactly) {
  const std::string name = GetParam();
  auto r = LoadWith(LoadHdr, ReadFixture("hdr/" + name + ".hdr"));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Images.size(), 1u);
  const TImageData& im = r.Images[0];
  const TFloatImage ref = ReadPfm("hdr/" + name + ".pfm");
  EXPECT_EQ(im.Format, ifR32G32B32F);
  ASSERT_EQ(im.Width, ref.Width);
  ASSERT_EQ(im.Height, ref.Height);
  ASSERT_EQ(im.Bits.size(), ref.Rgb.size() * 4);
  int mismatches = 0;
  for (size_t i = 0; i < ref.Rgb.size() / 3; ++i) {
    float bgr[3];
    std::memcpy(bgr, &im.Bits[i * 12], 12);
    for (int c = 0; c < 3; ++c) {
      // The image stores B, G, R, so red (c = 0) is bgr[2]. Every difference is counted, but only
      // the first five are printed.
      if (bgr[2 - c] != ref.Rgb[i * 3 + c] && ++mismatches <= 5) {
        ADD_FAILURE() << "pixel " << i << " channel " << c << ": " << bgr[2 - c] << " want "
                      << ref.Rgb[i * 3 + c];
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HdrDecodeTest, ::testing::Values("flat", "rle", "oldrle"));

TEST(HdrLoad, DamagedFilesFailCleanly) {
  for (const char* file : {"truncated.hdr", "corrupt_runlength.hdr"}) {
    SCOPED_TRACE(file);
    auto r = LoadWith(LoadHdr, ReadFixture(std::string("hdr/") + file));
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Images.empty());
  }
  for (const char* file : {"rle.hdr", "oldrle.hdr", "flat.hdr"}) {
    SCOPED_TRACE(file);
    const auto data = ReadFixture(std::string("hdr/") + file);
    testing::ExpectEveryPrefixFails(LoadHdr, data, data.size());
  }
}

TEST(HdrLoad, RefusesHeadersItCannotHonour) {
  const std::string pixel("\x80\x80\x80\x81", 4);
  // In the old encoding 1, 1, 1, n repeats the previous pixel n times, and each marker directly
  // after another shifts its count 8 bits further. The last case has four zero counts and then a
  // 1, which would be shifted by 32. Strings with zero bytes need their explicit length.
  struct {
    const char* Why;
    std::string File;
  } cases[] = {
      {"other orientation", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+Y 1 +X 1\n" + pixel},
      {"XYZE pixels", "#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n" + pixel},
      {"zero width", "#?RADIANCE\n\n-Y 1 +X 0\n" + pixel},
      {"beyond 65535", "#?RADIANCE\n\n-Y 1 +X 70000\n" + pixel},
      {"no blank line", "#?RADIANCE\n-Y 1 +X 1\n" + pixel},
      {"rows the data cannot hold", "#?RADIANCE\n\n-Y 65535 +X 65535\n" + pixel},
      {"old run with nothing before it", "#?RADIANCE\n\n-Y 1 +X 2\n" + std::string("\x01\x01\x01\x02", 4)},
      {"old runs shifted past 32 bits",
       "#?RADIANCE\n\n-Y 1 +X 9\n" + pixel +
           std::string("\x01\x01\x01\x00\x01\x01\x01\x00\x01\x01\x01\x00\x01\x01\x01\x00\x01\x01\x01\x01",
                       20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    auto r = LoadWith(LoadHdr, ToBytes(c.File));
    EXPECT_FALSE(r.Ok);
  }
  // The same pixel with a sound header loads, even without a FORMAT line, so the refusals above
  // are not due to the pixel bytes.
  auto ok = LoadWith(LoadHdr, ToBytes("#?RGBE\n\n-Y 1 +X 1\n" + pixel));
  ASSERT_TRUE(ok.Ok);
  float bgr[3];
  std::memcpy(bgr, ok.Images[0].Bits.data(), 12);
  EXPECT_EQ(bgr[0], 1.0f);  // 128 * 2^(129 - 136)
}

TEST(HdrLoad, ByteDamageNeverCrashes) {
  const auto rle = ReadFixture("hdr/rle.hdr");
  testing::ExpectDamageIsSafe(LoadHdr, rle, 0);
  testing::ExpectDamageIsSafe(LoadHdr, ReadFixture("hdr/oldrle.hdr"), 0);
}

}  // namespace
}  // namespace pakmill::imaging
