// The BMP loader: fixtures from ImageMagick and hand-made header versions compared with the
// pixels another decoder (or the maker) says they hold; damaged and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "imaging/loader_fixtures.h"
#include "shared/errors.h"

namespace pakmill {
namespace {

using imaging::testing::MatchesReference;
using imaging::testing::ReadRawReference;

// A file of tests/fixtures/imaging/bmp.
std::vector<uint8_t> Fixture(const std::string& name) { return imaging::testing::ReadFixture("bmp/" + name); }

struct TBmpCase {
  const char* Name;
  TImageFormat Format;
  int Tolerance;  // ImageMagick widens 4/5/6-bit fields by shifting or scaling, we by bit replication
};

class BmpFixture : public ::testing::TestWithParam<TBmpCase> {};

TEST_P(BmpFixture, DecodesLikeTheReference) {
  const auto& c = GetParam();
  const auto data = Fixture(std::string(c.Name) + ".bmp");
  TImagingState state;
  std::vector<TImageData> images;
  ASSERT_TRUE(imaging::LoadBmp(data, state, true, images));
  ASSERT_EQ(1u, images.size());
  const TImageData& image = images[0];
  EXPECT_EQ(c.Format, image.Format) << GetFormatInfo(image.Format).Name;
  ASSERT_EQ(13, image.Width);
  ASSERT_EQ(11, image.Height);
  EXPECT_TRUE(MatchesReference(image, ReadRawReference(std::string("bmp/") + c.Name + ".rgba", 13, 11),
                               {.Tolerance = c.Tolerance}));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, BmpFixture,
    ::testing::Values(TBmpCase{"core12_24", ifR8G8B8, 0}, TBmpCase{"v3_24", ifR8G8B8, 0},
                      TBmpCase{"v5_24", ifR8G8B8, 0}, TBmpCase{"pal1", ifIndex8, 0}, TBmpCase{"pal4", ifIndex8, 0},
                      TBmpCase{"pal8", ifIndex8, 0}, TBmpCase{"rle8", ifIndex8, 0}, TBmpCase{"rle4", ifIndex8, 0},
                      TBmpCase{"rgb565", ifR5G6B5, 4}, TBmpCase{"rgb555", ifX1R5G5B5, 4},
                      TBmpCase{"argb4444", ifA4R4G4B4, 17}, TBmpCase{"argb32", ifA8R8G8B8, 0},
                      TBmpCase{"bgrx32_zero_alpha", ifX8R8G8B8, 0}, TBmpCase{"bgra32_alpha", ifA8R8G8B8, 0},
                      TBmpCase{"topdown32", ifX8R8G8B8, 0}, TBmpCase{"v4_rgb101010", ifX8R8G8B8, 0},
                      TBmpCase{"v56_argb32", ifA8R8G8B8, 0}, TBmpCase{"v52_rgb565", ifR5G6B5, 0},
                      TBmpCase{"v3_bitfields_argb1555", ifA1R5G5B5, 0}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(BmpLoader, ReportsResolutionInPixelsPerMetre) {
  TImagingState state;
  std::vector<TImageData> images;
  ASSERT_TRUE(imaging::LoadBmp(Fixture("topdown32.bmp"), state, true, images));
  EXPECT_DOUBLE_EQ(3780, state.Metadata().GetMetaItem(kMetaPhysicalResX, 0));
  EXPECT_DOUBLE_EQ(2835, state.Metadata().GetMetaItem(kMetaPhysicalResY, 0));
}

TEST(BmpLoader, EveryTruncationFailsCleanly) {
  for (const char* name : {"v3_24.bmp", "pal4.bmp", "rle8.bmp", "rle4.bmp", "v5_24.bmp", "core12_24.bmp"}) {
    SCOPED_TRACE(name);
    const auto data = Fixture(name);
    for (size_t n = 0; n + 4 < data.size(); ++n) {  // the last row may lack its padding bytes
      std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<long>(n));
      TImagingState state;
      std::vector<TImageData> images;
      ASSERT_FALSE(imaging::LoadBmp(cut, state, true, images)) << "cut at " << n;
    }
  }
}

// The outcome of loading `file` placed between guard bytes of `fill`: the loader sees only the
// file, so what it makes cannot depend on the guards unless it reads outside.
struct TGuardedOutcome {
  bool Loaded = false;
  std::vector<TImageData> Images;
};
TGuardedOutcome LoadBetweenGuards(const std::vector<uint8_t>& file, uint8_t fill) {
  constexpr size_t kGuard = 4096;
  std::vector<uint8_t> memory(kGuard + file.size() + kGuard, fill);
  std::copy(file.begin(), file.end(), memory.begin() + kGuard);
  TImagingState state;
  TGuardedOutcome outcome;
  outcome.Loaded = imaging::LoadBmp(imaging::TBytes(memory.data() + kGuard, file.size()), state, true, outcome.Images);
  return outcome;
}

TEST(BmpLoader, DamagedHeadersNeverReadOutside) {
  const auto data = Fixture("rle4.bmp");
  int loaded = 0;
  for (size_t i = 0; i < 160 && i < data.size(); ++i) {
    for (uint8_t v : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << " = " << int(v));
      auto damaged = data;
      damaged[i] = v;
      const TGuardedOutcome zeros = LoadBetweenGuards(damaged, 0x00);
      const TGuardedOutcome ones = LoadBetweenGuards(damaged, 0xFF);
      // Whatever the damage, the bytes around the file change nothing: not whether it loads,
      // not a pixel of what it gives.
      ASSERT_EQ(zeros.Loaded, ones.Loaded);
      ASSERT_EQ(zeros.Images.size(), ones.Images.size());
      if (!zeros.Loaded) continue;
      ++loaded;
      for (size_t k = 0; k < zeros.Images.size(); ++k) {
        const TImageData& a = zeros.Images[k];
        const TImageData& b = ones.Images[k];
        ASSERT_EQ(a.Format, b.Format);
        ASSERT_EQ(a.Width, b.Width);
        ASSERT_EQ(a.Height, b.Height);
        // What it gives holds the pixels it declares, no more and no less.
        ASSERT_EQ(a.Bits.size(), static_cast<size_t>(a.RowBytes()) * static_cast<size_t>(a.Height));
        ASSERT_TRUE(a.Bits == b.Bits);
        ASSERT_TRUE(a.Palette == b.Palette);
      }
    }
  }
  // The damage that leaves a loadable file (a resolution, a reserved field) is among the cases,
  // so the comparison above is made.
  EXPECT_GT(loaded, 0);
}

std::vector<uint8_t> Header(int32_t w, int32_t h, uint16_t bpp, uint32_t compression, size_t dataBytes) {
  std::vector<uint8_t> d(54 + (bpp <= 8 ? 1024 : 0), 0);
  d[0] = 'B';
  d[1] = 'M';
  const uint32_t offset = static_cast<uint32_t>(d.size());
  std::memcpy(&d[10], &offset, 4);
  const uint32_t hs = 40;
  std::memcpy(&d[14], &hs, 4);
  std::memcpy(&d[18], &w, 4);
  std::memcpy(&d[22], &h, 4);
  d[26] = 1;
  std::memcpy(&d[28], &bpp, 2);
  std::memcpy(&d[30], &compression, 4);
  d.resize(d.size() + dataBytes, 0);
  return d;
}

TEST(BmpLoader, HostileSizesAndRunsFail) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
  };
  auto rle8 = [](std::vector<uint8_t> runs) {
    auto d = Header(4, 2, 8, 1, 0);
    d.insert(d.end(), runs.begin(), runs.end());
    return d;
  };
  const TCase kCases[] = {
      {"60000 x 60000 in a small file", Header(60000, 60000, 24, 0, 46)},
      {"60000 x 60000 RLE8", Header(60000, 60000, 8, 1, 20)},
      {"width zero", Header(0, 5, 24, 0, 100)},
      {"height INT32_MIN", Header(5, INT32_MIN, 24, 0, 100)},
      {"stride x height beyond 2^63", Header(1073764994, -2147437309, 32, 0, 64)},
      {"bit count 7", Header(4, 4, 7, 0, 100)},
      {"embedded JPEG", Header(4, 4, 24, 4, 100)},
      {"RLE8 delta below the image", rle8({0, 2, 0, 5, 0, 1})},
      {"RLE8 absolute run past the data", rle8({0, 200, 1, 2})},
      {"RLE8 rows after the last", rle8({4, 1, 0, 0, 4, 1, 0, 0, 4, 1, 0, 1})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TImagingState state;
    std::vector<TImageData> images;
    EXPECT_FALSE(imaging::LoadBmp(c.Data, state, true, images));
  }
  // A run longer than its row is clipped at the row end, never wrapped into the next row.
  TImagingState state;
  std::vector<TImageData> images;
  ASSERT_TRUE(imaging::LoadBmp(rle8({9, 3, 0, 0, 2, 5, 0, 1}), state, true, images));
  EXPECT_EQ((std::vector<uint8_t>{5, 5, 0, 0, 3, 3, 3, 3}), images[0].Bits);  // bottom row last
}

}  // namespace
}  // namespace pakmill
