/*
 * Checks pixel reads and writes, image allocation and format conversion on small images whose
 * right answers can be worked out by hand. A table of raw pixels covers reading each format as an
 * 8-bit colour. The other tests allocate with NewImage, fill the image by SetPixel32 or raw bytes,
 * and compare bytes or colours afterwards. ConvertImage changes its argument in place, so tests
 * that compare results convert a copy and keep the source as the reference. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "shared/errors.h"

namespace pakmill {
namespace {

// EXPECT does not leave the function, so the copy length is the smaller of both sizes. A table row
// with too many or too few bytes then fails the test without writing past the image.
TImageData OnePixel(TImageFormat format, const std::vector<uint8_t>& bytes) {
  TImageData image;
  EXPECT_TRUE(NewImage(1, 1, format, image));
  EXPECT_EQ(bytes.size(), image.Bits.size());
  std::memcpy(image.Bits.data(), bytes.data(), std::min(bytes.size(), image.Bits.size()));
  return image;
}

// Lays the values out in the byte order of the host, as an image holds its 16-bit, 32-bit and
// float channels. T is named at each call because a plain literal would be deduced as int or
// double.
template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> b(values.size() * sizeof(T));
  std::memcpy(b.data(), std::data(values), b.size());
  return b;
}

struct TGetCase {
  const char* Name;
  TImageFormat Format;
  std::vector<uint8_t> Pixel;
  TColor32Rec Want;  // B, G, R, A
};

TEST(GetPixel32, EveryFormatToEightBitArgb) {
  // Wide integers scale to 0..255 by rounding: 0x017F is 383, and 383 / 257 is 1.49, so 1. Floats
  // are clamped first, then rounded: 0.5 * 255 = 127.5 gives 128 and 0.25 * 255 = 63.75 gives 64.
  // Four-bit channels repeat their digit, so 0x8421 reads as A 0x88, R 0x44, G 0x22, B 0x11.
  // Formats without alpha read as 255.
  const TGetCase kCases[] = {
      {"Binary 0", ifBinary, {0}, {0, 0, 0, 255}},
      {"Binary 1", ifBinary, {1}, {255, 255, 255, 255}},
      {"Gray8", ifGray8, {0x7F}, {0x7F, 0x7F, 0x7F, 255}},
      {"A8Gray8", ifA8Gray8, {0x10, 0x80}, {0x10, 0x10, 0x10, 0x80}},
      {"Gray16 rounds", ifGray16, Bytes<uint16_t>({0x8080}), {0x80, 0x80, 0x80, 255}},
      {"Gray16 max", ifGray16, Bytes<uint16_t>({0xFFFF}), {255, 255, 255, 255}},
      {"Gray16 just below half step", ifGray16, Bytes<uint16_t>({0x017F}), {1, 1, 1, 255}},
      {"A16Gray16", ifA16Gray16, Bytes<uint16_t>({0x0000, 0xFFFF}), {0, 0, 0, 255}},
      {"Gray32", ifGray32, Bytes<uint32_t>({0xFFFFFFFFu}), {255, 255, 255, 255}},
      {"Gray32 half", ifGray32, Bytes<uint32_t>({0x80000000u}), {0x80, 0x80, 0x80, 255}},
      {"Gray64", ifGray64, Bytes<uint64_t>({0x4000000000000000ull}), {0x40, 0x40, 0x40, 255}},
      {"R8G8B8", ifR8G8B8, {1, 2, 3}, {1, 2, 3, 255}},
      {"X8R8G8B8 ignores X", ifX8R8G8B8, {1, 2, 3, 0}, {1, 2, 3, 255}},
      {"A8R8G8B8", ifA8R8G8B8, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"R16G16B16", ifR16G16B16, Bytes<uint16_t>({0x0101, 0x0202, 0xFFFF}), {1, 2, 255, 255}},
      {"A16R16G16B16", ifA16R16G16B16, Bytes<uint16_t>({0, 0x1010, 0x2020, 0x3030}), {0, 0x10, 0x20, 0x30}},
      // 5-6-5: R = 10000 -> 10000100, G = 100000 -> 10000010, B = 11111 -> 11111111
      {"R5G6B5 replicates bits", ifR5G6B5, Bytes<uint16_t>({0x841F}), {0xFF, 0x82, 0x84, 255}},
      {"A1R5G5B5 alpha set", ifA1R5G5B5, Bytes<uint16_t>({0xFC00}), {0, 0, 0xFF, 255}},
      {"A1R5G5B5 alpha clear", ifA1R5G5B5, Bytes<uint16_t>({0x001F}), {0xFF, 0, 0, 0}},
      {"X1R5G5B5 opaque", ifX1R5G5B5, Bytes<uint16_t>({0x03E0}), {0, 0xFF, 0, 255}},
      {"A4R4G4B4", ifA4R4G4B4, Bytes<uint16_t>({0x8421}), {0x11, 0x22, 0x44, 0x88}},
      {"X4R4G4B4", ifX4R4G4B4, Bytes<uint16_t>({0x0F00}), {0, 0, 0xFF, 255}},
      {"R32F clamps above", ifR32F, Bytes<float>({2.5f}), {255, 255, 255, 255}},
      {"R32F clamps below", ifR32F, Bytes<float>({-1.0f}), {0, 0, 0, 255}},
      {"R32F NaN is black", ifR32F, Bytes<float>({std::numeric_limits<float>::quiet_NaN()}), {0, 0, 0, 255}},
      {"R32G32B32F", ifR32G32B32F, Bytes<float>({0.0f, 0.5f, 1.0f}), {0, 128, 255, 255}},
      {"A32R32G32B32F", ifA32R32G32B32F, Bytes<float>({1.0f, 0.0f, 0.25f, 0.5f}), {255, 0, 64, 128}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const TImageData image = OnePixel(c.Format, c.Pixel);
    const TColor32Rec got = GetPixel32(image, 0, 0);
    // Comparing channel by channel lets a failure name the channel that is off.
    EXPECT_EQ(c.Want.B, got.B);
    EXPECT_EQ(c.Want.G, got.G);
    EXPECT_EQ(c.Want.R, got.R);
    EXPECT_EQ(c.Want.A, got.A);
  }
}

TEST(GetPixel32, PaletteLookUpAndOutside) {
  TImageData image;
  ASSERT_TRUE(NewImage(2, 1, ifIndex8, image));
  image.Palette[7] = {10, 20, 30, 40};
  image.Bits = {7, 0};
  EXPECT_EQ((TColor32Rec{10, 20, 30, 40}), GetPixel32(image, 0, 0));
  // x = 2 equals the width, so it is the first column outside the image. Reads outside give a
  // default colour instead of failing.
  EXPECT_EQ((TColor32Rec{}), GetPixel32(image, 2, 0));
  EXPECT_EQ((TColor32Rec{}), GetPixel32(image, 0, -1));
  SetPixel32(image, 5, 5, {1, 2, 3, 4});  // ignored, no write outside
  EXPECT_EQ(2u, image.Bits.size());
}

TEST(SetPixel32, StoresUnchangedInEightBitFormatsAndNearestInPalette) {
  const TColor32Rec c{11, 22, 33, 44};
  for (TImageFormat f : {ifA8R8G8B8, ifA16R16G16B16, ifA32R32G32B32F}) {
    SCOPED_TRACE(GetFormatInfo(f).Name);
    TImageData image;
    ASSERT_TRUE(NewImage(3, 2, f, image));
    // (2, 1) is the last pixel of the 3 x 2 image, so a wrong row or pixel stride would put the
    // colour elsewhere.
    SetPixel32(image, 2, 1, c);
    EXPECT_EQ(c, GetPixel32(image, 2, 1));
    EXPECT_EQ((TColor32Rec{}), GetPixel32(image, 1, 1));
  }
  TImageData indexed;
  ASSERT_TRUE(NewImage(1, 1, ifIndex8, indexed));
  indexed.Palette[3] = {10, 20, 30, 40};
  indexed.Palette[4] = {200, 200, 200, 255};
  // The colour differs from entry 3 by only 1, 2, 3 and 4, but from entry 4 by 189, 178, 167 and
  // 211, so index 3 must be stored.
  SetPixel32(indexed, 0, 0, c);
  EXPECT_EQ(3, indexed.Bits[0]);
}

TEST(NewImage, ByteCountPastSixtyThreeBitsIsRefusedNotWrapped) {
  // 1073764994 x 2147437309 pixels of 8 bytes: the byte count exceeds 2^64 by about 512 KB, so
  // a wrapping product would pass the budget and allocate far too little.
  TImageData image;
  // The pixel count is 2^61 + 67194, so at 8 bytes each a wrapped 64-bit product would come to
  // just 537552 bytes.
  EXPECT_THROW(NewImage(1073764994, 2147437309, ifA16R16G16B16, image), EMemoryBudgetError);
  EXPECT_TRUE(image.Bits.empty());
}

TEST(ConvertImage, SixteenBitSurvivesWidening) {
  TImageData image;
  ASSERT_TRUE(NewImage(2, 1, ifA16R16G16B16, image));
  // Small values such as 1 to 4 would vanish in an 8-bit intermediate step. A float has 24
  // significant bits, enough to bring each 16-bit value back after rounding.
  const uint16_t px[8] = {1, 2, 3, 4, 0xFFFE, 0x1234, 0x8001, 0x7FFF};
  std::memcpy(image.Bits.data(), px, sizeof px);
  TImageData copy = image;
  ASSERT_TRUE(ConvertImage(copy, ifA32R32G32B32F));
  ASSERT_TRUE(ConvertImage(copy, ifA16R16G16B16));
  EXPECT_EQ(image.Bits, copy.Bits);
}

TEST(ConvertImage, EightBitRoundTripsThroughWiderFormats) {
  TImageData image;
  ASSERT_TRUE(NewImage(256, 1, ifA8R8G8B8, image));
  // Blue, green and red each run through all 256 values in a different order. Alpha is 0 for x = 0
  // and 1, so colour under full transparency has to survive as well.
  for (int x = 0; x < 256; ++x) {
    SetPixel32(image, x, 0, {static_cast<uint8_t>(x), static_cast<uint8_t>(255 - x), static_cast<uint8_t>(x ^ 0x55),
                             static_cast<uint8_t>(x / 2)});
  }
  for (TImageFormat f : {ifA16R16G16B16, ifA32R32G32B32F}) {
    SCOPED_TRACE(GetFormatInfo(f).Name);
    TImageData copy = image;
    ASSERT_TRUE(ConvertImage(copy, f));
    ASSERT_TRUE(ConvertImage(copy, ifA8R8G8B8));
    EXPECT_EQ(image.Bits, copy.Bits);
  }
}

TEST(ConvertImage, ToGreyUsesLumaAndToPackedRoundTrips) {
  TImageData image;
  ASSERT_TRUE(NewImage(1, 1, ifR8G8B8, image));
  image.Bits = {0, 0, 255};  // pure red
  TImageData grey = image;
  ASSERT_TRUE(ConvertImage(grey, ifGray8));
  // The exact luma is 76.245, which rounds to 76.
  EXPECT_EQ(76, grey.Bits[0]);  // 0.299 * 255

  TImageData packed;
  ASSERT_TRUE(NewImage(1, 1, ifR5G6B5, packed));
  // The fields are R = 20, G = 45 and B = 5. Replicating bits widens them to 165, 182 and 41,
  // which must narrow to the same fields again.
  const uint16_t v = 0xA5A5;
  std::memcpy(packed.Bits.data(), &v, 2);
  TImageData wide = packed;
  ASSERT_TRUE(ConvertImage(wide, ifR8G8B8));
  ASSERT_TRUE(ConvertImage(wide, ifR5G6B5));
  EXPECT_EQ(packed.Bits, wide.Bits);
}

TEST(ConvertImage, ToIndexedBuildsAnExactPaletteWhenColoursFit) {
  TImageData image;
  ASSERT_TRUE(NewImage(16, 16, ifA8R8G8B8, image));
  // Blue equals i, so the 256 pixels have 256 different colours and fill the palette exactly. One
  // lost or merged entry would show.
  for (int i = 0; i < 256; ++i) {
    SetPixel32(image, i % 16, i / 16, {static_cast<uint8_t>(i), 7, static_cast<uint8_t>(255 - i), 200});
  }
  TImageData indexed = image;
  ASSERT_TRUE(ConvertImage(indexed, ifIndex8));
  EXPECT_EQ(ifIndex8, indexed.Format);
  // Colours are compared rather than indexes, because the order of the palette entries is left
  // open.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(GetPixel32(image, i % 16, i / 16), GetPixel32(indexed, i % 16, i / 16));
}

TEST(ConvertImage, RefusesUnknownFormatAndEmptyImage) {
  TImageData image;
  // The image has not been through NewImage yet, so there are no pixels to convert.
  EXPECT_FALSE(ConvertImage(image, ifA8R8G8B8));
  ASSERT_TRUE(NewImage(1, 1, ifGray8, image));
  EXPECT_FALSE(ConvertImage(image, ifUnknown));
}

}  // namespace
}  // namespace pakmill
