// The Targa loader: fixtures from ImageMagick and hand-made ones (origins, 15/16-bit pixels,
// colour maps, runs across rows) against the pixels their maker says they hold; damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "imaging/loader_fixtures.h"

namespace pakmill {
namespace {

using imaging::testing::MatchesReference;
using imaging::testing::ReadRawReference;

// A file of tests/fixtures/imaging/tga.
std::vector<uint8_t> Fixture(const std::string& name) { return imaging::testing::ReadFixture("tga/" + name); }

// Name serves three purposes: the .tga file, the .rgba reference and the GoogleTest case name. It
// must therefore be unique and made of letters, digits and underscores.
struct TTgaCase {
  const char* Name;
  TImageFormat Format;
};

class TgaFixture : public ::testing::TestWithParam<TTgaCase> {};

TEST_P(TgaFixture, DecodesLikeTheReference) {
  const auto& c = GetParam();
  const auto data = Fixture(std::string(c.Name) + ".tga");
  TImagingState state;
  std::vector<TImageData> images;
  ASSERT_TRUE(imaging::LoadTga(data, state, true, images));
  // Ends the test unless there is exactly one image, since the first element is read right after.
  ASSERT_EQ(1u, images.size());
  const TImageData& image = images[0];
  EXPECT_EQ(c.Format, image.Format) << GetFormatInfo(image.Format).Name;
  // The reference reader is handed 13 x 11 as arguments, so the image has to match that size
  // before pixels are compared. Unequal sides also reveal swapped dimensions.
  ASSERT_EQ(13, image.Width);
  ASSERT_EQ(11, image.Height);
  EXPECT_TRUE(MatchesReference(image, ReadRawReference(std::string("tga/") + c.Name + ".rgba", 13, 11)));
}

INSTANTIATE_TEST_SUITE_P(
    TypesAndDepths, TgaFixture,
    ::testing::Values(TTgaCase{"rgb24", ifR8G8B8}, TTgaCase{"rgb24_rle", ifR8G8B8}, TTgaCase{"argb32", ifA8R8G8B8},
                      TTgaCase{"argb32_rle", ifA8R8G8B8}, TTgaCase{"pal8", ifIndex8}, TTgaCase{"pal8_rle", ifIndex8},
                      TTgaCase{"grey8", ifGray8}, TTgaCase{"grey8_rle", ifGray8},
                      TTgaCase{"rgb24_topleft", ifR8G8B8}, TTgaCase{"rgb24_topright", ifR8G8B8},
                      TTgaCase{"rgb24_bottomright", ifR8G8B8}, TTgaCase{"argb16_attr1", ifA1R5G5B5},
                      TTgaCase{"rgb16_attr0", ifX1R5G5B5}, TTgaCase{"rgb15", ifX1R5G5B5},
                      TTgaCase{"xrgb32_attr0", ifX8R8G8B8}, TTgaCase{"pal8_map16", ifIndex8},
                      TTgaCase{"pal8_map32_alpha", ifIndex8}, TTgaCase{"rle_cross_rows", ifR8G8B8}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(TgaLoader, EveryTruncationFailsCleanly) {
  for (const char* name : {"rgb24.tga", "argb32_rle.tga", "pal8_rle.tga", "rle_cross_rows.tga", "rgb24_topleft.tga"}) {
    SCOPED_TRACE(name);
    auto data = Fixture(name);
    // ImageMagick appends a TGA 2.0 footer, which the pixels do not need.
    static const char kFooter[] = "TRUEVISION-XFILE.";
    // The footer is 26 bytes, of which the last 18 are the signature: 17 characters and the
    // terminating zero that kFooter also has. If it stayed, cuts inside it would leave all the
    // pixels in place and could still load, breaking the expectation below. The size check comes
    // first so that the subtraction cannot wrap.
    if (data.size() > 26 && std::memcmp(&data[data.size() - 18], kFooter, 18) == 0) data.resize(data.size() - 26);
    // Stops one short of the full length, so the longest cut lacks a single byte and still has to
    // fail.
    for (size_t n = 0; n < data.size(); ++n) {
      std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<long>(n));
      TImagingState state;
      std::vector<TImageData> images;
      ASSERT_FALSE(imaging::LoadTga(cut, state, true, images)) << "cut at " << n;
    }
  }
}

// Builds the bare 18-byte header with no ID and no colour map. The callers use type 1 for
// colour-mapped, 2 for true colour and 10 for run-length encoded true colour.
std::vector<uint8_t> Header(uint8_t type, uint16_t w, uint16_t h, uint8_t depth, uint8_t descriptor) {
  std::vector<uint8_t> d(18, 0);
  d[2] = type;
  std::memcpy(&d[12], &w, 2);
  std::memcpy(&d[14], &h, 2);
  d[16] = depth;
  d[17] = descriptor;
  return d;
}

TEST(TgaLoader, HostileHeadersAndRunsFail) {
  auto with = [](std::vector<uint8_t> d, std::vector<uint8_t> body) {
    d.insert(d.end(), body.begin(), body.end());
    return d;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
  };
  // 65535 x 65535 x 4 is about 17 billion bytes, more than 32 bits can hold. 0x84 is a run of 5
  // pixels for an image of 4, and 0x03 announces 4 raw pixels, or 12 bytes, where 3 follow.
  const TCase kCases[] = {
      {"65535 x 65535 in a small file", with(Header(2, 65535, 65535, 32, 8), std::vector<uint8_t>(82, 0))},
      {"65535 x 65535 RLE in a small file", with(Header(10, 65535, 65535, 32, 8), {0xFF, 1, 2, 3, 4})},
      {"run past the last pixel", with(Header(10, 2, 2, 24, 0), {0x84, 1, 2, 3})},
      {"raw packet past the data", with(Header(10, 2, 2, 24, 0), {0x03, 1, 2, 3})},
      {"colour map missing", with(Header(1, 2, 2, 8, 0), {0, 0, 0, 0})},
      {"colour map past the data", [] {
         // 200 entries of 24 bits need 600 bytes, but cutting the block to 40 leaves 22 after the
         // header.
         auto d = Header(1, 2, 2, 8, 0);
         d[1] = 1;
         d[5] = 200;  // 200 entries
         d[7] = 24;
         d.resize(40);
         return d;
       }()},
      {"type 0 (no image data)", Header(0, 2, 2, 24, 0)},
      {"depth 12", with(Header(2, 1, 1, 12, 0), {0, 0})},
      {"zero width", with(Header(2, 0, 1, 24, 0), {0, 0, 0})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TImagingState state;
    std::vector<TImageData> images;
    EXPECT_FALSE(imaging::LoadTga(c.Data, state, true, images));
  }
}

}  // namespace
}  // namespace pakmill
