// The smallest PNG encoding (ImagingPNGSmallest, what --best writes): every lossless reduction
// is taken where it pays, and the decoded pixels are those of the reference encoding, frame by
// frame, at full sample precision. Pillow decodes both too when it is installed.
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "support/png_inspect.h"

namespace pakmill {
namespace {

using testpng::ParseChunks;

// Advances the caller's state in place, so a seed fixes the whole sequence and every run builds
// the same images. Unsigned arithmetic wraps by definition; the upper 16 bits are returned because
// the low bits of such a generator repeat after short periods.
uint32_t Next(uint32_t& s) {
  s = s * 1103515245u + 12345u;
  return s >> 16;
}

// An RGBA image whose pixels are drawn from `colours`.
TImageData FromColours(int32_t w, int32_t h, const std::vector<TColor32Rec>& colours, uint32_t seed) {
  TImageData image;
  EXPECT_TRUE(NewImage(w, h, ifA8R8G8B8, image));
  for (int32_t y = 0; y < h; ++y) {
    // The draw is reduced modulo the list size, so `colours` must not be empty. Nothing guarantees
    // that each colour gets used; that depends on the pixel count.
    for (int32_t x = 0; x < w; ++x) SetPixel32(image, x, y, colours[Next(seed) % colours.size()]);
  }
  return image;
}

// Colours may repeat, since nothing removes duplicates. Green and blue are drawn even for grey, so
// the red sequence is the same for either setting of `grey`; alpha takes a fourth draw when
// `opaque` is false, which shifts all later colours.
std::vector<TColor32Rec> RandomColours(size_t n, bool opaque, bool grey, uint32_t seed) {
  std::vector<TColor32Rec> c(n);
  for (auto& p : c) {
    const uint8_t r = static_cast<uint8_t>(Next(seed)), g = static_cast<uint8_t>(Next(seed));
    const uint8_t b = static_cast<uint8_t>(Next(seed));
    // The record is initialised blue first, then green, red and alpha.
    p = grey ? TColor32Rec{r, r, r, 255} : TColor32Rec{b, g, r, 255};
    if (!opaque) p.A = static_cast<uint8_t>(Next(seed));
  }
  return c;
}

TImageData Converted8(TImageData image, TImageFormat format) {
  EXPECT_TRUE(ConvertImage(image, format));
  return image;
}

// 16-bit RGB whose samples are 8-bit values times 257 (or not, with `exact` false).
TImageData Wide(int32_t w, int32_t h, bool exact) {
  TImageData image;
  EXPECT_TRUE(NewImage(w, h, ifR16G16B16, image));
  uint32_t s = 5;
  for (size_t i = 0; i + 1 < image.Bits.size(); i += 2) {
    // Multiplying by 257 repeats the byte in both halves: 0xAB becomes 0xABAB, so one byte is
    // enough to restore the sample.
    uint16_t v = static_cast<uint16_t>((Next(s) & 0xFF) * 257);
    // Byte offset 10 is the last sample of the second pixel. 1000 is 0x03E8, whose halves differ,
    // so this single sample must keep the whole image at 16 bits.
    if (!exact && i == 10) v = 1000;
    std::memcpy(&image.Bits[i], &v, 2);
  }
  return image;
}

// Float RGB, which is stored as 16-bit: its samples k / 255 become 8-bit values times 257 (or
// not, with `exact` false). The encoder converts it before it looks for reductions.
TImageData FloatRgb(int32_t w, int32_t h, bool exact) {
  TImageData image;
  EXPECT_TRUE(NewImage(w, h, ifR32G32B32F, image));
  uint32_t s = 9;
  for (size_t i = 0; i + 3 < image.Bits.size(); i += 4) {
    float v = static_cast<float>(Next(s) & 0xFF) / 255.0f;
    if (!exact && i == 40) v = 0.3f;
    std::memcpy(&image.Bits[i], &v, 4);
  }
  return image;
}

std::vector<uint8_t> Encode(const std::vector<TImageData>& images, bool smallest) {
  TImagingState state;
  // Both variants compress at level 9, so a size difference comes from the smallest setting and
  // not from the zlib effort.
  state.SetOption(ImagingPNGCompressLevel, 9);
  state.SetOption(ImagingPNGSmallest, smallest ? 1 : 0);
  return testpng::Save(images, state);
}

// Every frame decoded and widened to 16-bit RGBA, which every stored form converts to exactly.
std::vector<std::vector<uint8_t>> Decoded(const std::vector<uint8_t>& png) {
  TImagingState state;
  state.SetOption(ImagingPNGLoadAnimated, 1);
  std::vector<TImageData> frames;
  EXPECT_TRUE(LoadMultiImageFromMemory(png, frames, state));
  std::vector<std::vector<uint8_t>> out;
  for (TImageData& f : frames) {
    // Frames with different stored layouts become comparable here. The outer vector also carries
    // the frame count, so a lost frame shows up as inequality.
    EXPECT_TRUE(ConvertImage(f, ifA16R16G16B16));
    out.push_back(f.Bits);
  }
  return out;
}

struct TReductionCase {
  const char* name;
  std::vector<TImageData> frames;
  int colorType;  // what the smallest file stores
  int bitDepth;
};

std::vector<TReductionCase> Cases() {
  return {
      {"OpaqueRgbaBecomesRgb", {FromColours(40, 30, RandomColours(5000, true, false, 1), 2)}, 2, 8},
      {"FewColoursBecomePalette", {FromColours(40, 30, RandomColours(200, false, false, 3), 4)}, 3, 8},
      {"GreyRgbBecomesGrey", {Converted8(FromColours(40, 30, RandomColours(256, true, true, 5), 6), ifR8G8B8)}, 0, 8},
      {"GreyWithAlphaBecomesGreyAlpha", {FromColours(40, 30, RandomColours(3000, false, true, 7), 8)}, 4, 8},
      {"SixteenBitsOfEightBecomeEight", {Wide(40, 30, true)}, 2, 8},
      {"SixteenBitsStayWhenTheyAreUsed", {Wide(40, 30, false)}, 2, 16},
      {"FloatOfEightBitsBecomesEight", {FloatRgb(40, 30, true)}, 2, 8},
      {"FloatStaysSixteenBits", {FloatRgb(40, 30, false)}, 2, 16},
      {"PaletteAnimationStaysPalette",
       {FromColours(24, 16, RandomColours(40, false, false, 9), 1), FromColours(24, 16, RandomColours(40, false, false, 9), 2),
        FromColours(24, 16, RandomColours(40, false, false, 9), 3)},
       3,
       8},
  };
}

TEST(PngSmallest, ReducesWithoutLossAndIsNoLarger) {
  for (const TReductionCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> reference = Encode(c.frames, false);
    const std::vector<uint8_t> smallest = Encode(c.frames, true);
    // Equality is allowed, because an image that offers no reduction may come out at the same
    // size.
    EXPECT_LE(smallest.size(), reference.size());
    const auto chunks = ParseChunks(smallest);
    ASSERT_FALSE(chunks.empty());
    // IHDR starts with two 4-byte dimensions, which puts the bit depth at byte 8 and the colour
    // type at byte 9.
    EXPECT_EQ(c.colorType, chunks[0].data[9]);
    EXPECT_EQ(c.bitDepth, chunks[0].data[8]);
    EXPECT_EQ(Decoded(reference), Decoded(smallest));
    if (testpng::HavePillow()) {
      const auto a = testpng::DecodeWithPillow(reference), b = testpng::DecodeWithPillow(smallest);
      ASSERT_TRUE(a.Ok && b.Ok);
      ASSERT_EQ(a.Frame.size(), b.Frame.size());
      for (size_t i = 0; i < a.Frame.size(); ++i) EXPECT_EQ(a.Frame[i].Rgba, b.Frame[i].Rgba) << "frame " << i;
    }
  }
}

TEST(PngSmallest, PaletteKeepsOnlyTheEntriesUsedAndTrnsOnlyWhereTranslucent) {
  // Twelve opaque colours, one of them then made transparent. With 1024 pixels to draw, all twelve
  // are expected to occur, giving 36 bytes of PLTE.
  std::vector<TColor32Rec> colours = RandomColours(12, true, false, 11);
  colours[3].A = 0;
  const std::vector<uint8_t> png = Encode({FromColours(32, 32, colours, 12)}, true);
  const auto chunks = ParseChunks(png);
  ASSERT_EQ(3, chunks[0].data[9]);
  for (const auto& ch : chunks) {
    if (ch.type == "PLTE") {
      EXPECT_EQ(12u * 3u, ch.data.size());
    }
    if (ch.type == "tRNS") {
      // PNG treats palette entries beyond the end of tRNS as opaque, so one byte suffices if the
      // transparent entry is moved from index 3 to index 0.
      EXPECT_EQ(1u, ch.data.size());  // the translucent colour comes first
    }
  }
}

}  // namespace
}  // namespace pakmill
