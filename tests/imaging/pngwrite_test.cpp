// The PNG/APNG writer: chunk layout, pixel formats, filters and zlib settings checked by parsing
// our own output, and the pixels, delays and play counts checked by an independent decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "imaging/png_internal.h"
#include "support/png_inspect.h"

namespace pakmill {
namespace {

using testpng::BE16;
using testpng::BE32;
using testpng::ChunkTypes;
using testpng::ParseChunks;
using testpng::TChunk;

// A deterministic image with texture (so filters differ) in `format`.
TImageData Pattern(int32_t w, int32_t h, TImageFormat format, uint32_t seed = 1) {
  // Builds the image in layers: noise in every byte, then a gradient over the first rows, then a
  // rewrite for float formats. The order matters, because each later step replaces bytes of an
  // earlier one.
  TImageData image;
  EXPECT_TRUE(NewImage(w, h, format, image));
  if (format == ifIndex8) {
    for (int i = 0; i < 256; ++i) {
      // The initialiser runs blue, green, red, alpha, so red is 255 - i and entry 200 has red 55.
      // All entries are opaque, and the palette does not depend on the seed, which lets two
      // indexed patterns share it.
      image.Palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i), 255};
    }
  }
  uint32_t s = seed;
  for (auto& b : image.Bits) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>((s >> 16) & 0xFF);
  }
  if (format == ifBinary) {
    // Binary images hold one byte per pixel here, and the noise must be cut down to the values 0
    // and 1.
    for (auto& b : image.Bits) b &= 1;
  }
  // Smooth gradient in the first rows so that Paeth/Up choices show up in adaptive mode.
  for (int32_t y = 0; y < std::min(h, 4); ++y) {
    for (int64_t i = 0; i < image.RowBytes(); ++i) {
      // Each byte is one more than its left neighbour and one more than the byte above, so the Up
      // filter leaves 1 for each byte of rows 1 to 3. Images of four rows or fewer consist of this
      // gradient alone and do not depend on the seed.
      image.Row(y)[i] = format == ifBinary ? (i & 1) : static_cast<uint8_t>(i + y);
    }
  }
  // Random bits read as floats could be NaN or infinite. Each 4-byte sample is rebuilt from its
  // own first byte instead, giving values from 0 to 1.275. The step of 4 relies on 32-bit samples.
  if (GetFormatInfo(format).IsFloat) {
    for (size_t i = 0; i + 4 <= image.Bits.size(); i += 4) {
      const float f = static_cast<float>(image.Bits[i]) / 200.0f;  // some values above 1
      std::memcpy(&image.Bits[i], &f, 4);
    }
  }
  return image;
}

// Returns the match with zero-based number `nth`, or null. The counter drops only on chunks of the
// right type, because && skips the decrement otherwise. The pointer refers into `chunks`, so it
// must not be used after that vector is gone.
const TChunk* Find(const std::vector<TChunk>& chunks, const std::string& type, int nth = 0) {
  for (const auto& c : chunks) {
    if (c.type == type && nth-- == 0) return &c;
  }
  return nullptr;
}

// ColorType and BitDepth are the raw IHDR codes: 0 grey, 2 RGB, 3 indexed, 4 grey with alpha, 6
// RGBA.
struct TFormatCase {
  TImageFormat Source;
  int ColorType;
  int BitDepth;
};

class PngWriterFormat : public ::testing::TestWithParam<TFormatCase> {};

// Every source format lands in the colour type and bit depth of the conversion table, with the
// filters of the default setting, and an independent decoder sees the pixels GetPixel32 sees.
TEST_P(PngWriterFormat, StoresTheTableLayoutAndPixels) {
  const auto& c = GetParam();
  TImagingState state;
  // A width of 13 is no multiple of 8, so the 1-bit case also exercises a partly filled last byte.
  TImageData image = Pattern(13, 7, c.Source);
  const auto png = testpng::Save({image}, state);
  const auto chunks = ParseChunks(png);
  const bool indexed = c.ColorType == 3;
  std::vector<std::string> want = {"IHDR"};
  if (indexed) want.push_back("PLTE");
  want.insert(want.end(), {"IDAT", "IEND"});
  EXPECT_EQ(want, ChunkTypes(chunks));
  ASSERT_FALSE(chunks.empty());
  const auto& ihdr = chunks[0].data;
  ASSERT_EQ(13u, ihdr.size());
  EXPECT_EQ(13u, BE32(&ihdr[0]));
  EXPECT_EQ(7u, BE32(&ihdr[4]));
  EXPECT_EQ(c.BitDepth, ihdr[8]);
  EXPECT_EQ(c.ColorType, ihdr[9]);
  // Compression method, filter method and interlace must all be zero; OR-ing them checks the three
  // at once.
  EXPECT_EQ(0, ihdr[10] | ihdr[11] | ihdr[12]);

  const auto* idat = Find(chunks, "IDAT");
  ASSERT_NE(nullptr, idat);
  const int channels = c.ColorType == 0 || c.ColorType == 3 ? 1 : c.ColorType == 4 ? 2 : c.ColorType == 2 ? 3 : 4;
  // Rounds up to whole bytes: 13 one-bit pixels take (13 + 7) / 8 = 2 bytes, and 13 pixels of
  // 16-bit RGB take 78.
  const size_t rowBytes = (13 * channels * c.BitDepth + 7) / 8;
  const auto raw = testpng::Inflate(idat->data);
  // By default the writer uses Paeth (4) for RGB and RGBA, and no filter (0) for grey, grey with
  // alpha and indexed data.
  const int wantFilter = (c.ColorType == 2 || c.ColorType == 6) ? 4 : 0;
  EXPECT_EQ(std::vector<int>(7, wantFilter), testpng::FilterTypes(raw, rowBytes, 7));

  // The skip comes after the structural checks, so those have already run on machines without
  // Pillow.
  if (!testpng::HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with Pillow is not installed";
  const auto pil = testpng::DecodeWithPillow(png);
  ASSERT_TRUE(pil.Ok);
  ASSERT_EQ(1u, pil.Frame.size());
  const auto& f = pil.Frame[0];
  ASSERT_EQ(13, f.Width);
  ASSERT_EQ(7, f.Height);
  if (c.ColorType == 0 && c.BitDepth == 16) {
    // 16-bit grey is compared at full precision.
    TImageData wide = image;
    // Converts a copy, since the 32-bit, 64-bit and 16-bit grey sources are all stored as 16-bit
    // grey and must be compared in that form.
    ASSERT_TRUE(ConvertImage(wide, ifGray16));
    ASSERT_EQ(13u * 7u, f.Gray32.size());
    for (int i = 0; i < 13 * 7; ++i) {
      uint16_t v;
      std::memcpy(&v, &wide.Bits[2 * i], 2);
      ASSERT_EQ(v, f.Gray32[i]) << "pixel " << i;
    }
    return;
  }
  ASSERT_EQ(13u * 7u * 4u, f.Rgba.size());
  // Pillow narrows 16-bit samples by dropping the low byte; we round, so allow one step there.
  const int tolerance = c.BitDepth == 16 ? 1 : 0;
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 13; ++x) {
      // An example of the allowed step: 0x12F0 becomes 0x12 when the low byte is dropped, but 0x13
      // when rounded.
      const TColor32Rec p = GetPixel32(image, x, y);
      const uint8_t* q = &f.Rgba[(y * 13 + x) * 4];
      SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
      ASSERT_NEAR(p.R, q[0], tolerance);
      ASSERT_NEAR(p.G, q[1], tolerance);
      ASSERT_NEAR(p.B, q[2], tolerance);
      ASSERT_NEAR(p.A, q[3], tolerance);
    }
  }
}

// Formats without a direct PNG counterpart move to a near one: packed 16-bit colours widen to 8
// bits per sample, X formats lose their unused bits and become RGB, and floats and wide greys
// become 16-bit. The last argument names each test after its source format, so no format may be
// listed twice.
INSTANTIATE_TEST_SUITE_P(
    Table, PngWriterFormat,
    ::testing::Values(TFormatCase{ifIndex8, 3, 8}, TFormatCase{ifGray8, 0, 8}, TFormatCase{ifGray16, 0, 16},
                      TFormatCase{ifA8Gray8, 4, 8}, TFormatCase{ifA16Gray16, 4, 16}, TFormatCase{ifBinary, 0, 1},
                      TFormatCase{ifR8G8B8, 2, 8}, TFormatCase{ifR16G16B16, 2, 16}, TFormatCase{ifA8R8G8B8, 6, 8},
                      TFormatCase{ifA16R16G16B16, 6, 16}, TFormatCase{ifGray32, 0, 16},
                      TFormatCase{ifGray64, 0, 16}, TFormatCase{ifR32F, 2, 16}, TFormatCase{ifR32G32B32F, 2, 16},
                      TFormatCase{ifA32R32G32B32F, 6, 16}, TFormatCase{ifX8R8G8B8, 2, 8},
                      TFormatCase{ifR5G6B5, 2, 8}, TFormatCase{ifX1R5G5B5, 2, 8}, TFormatCase{ifA1R5G5B5, 6, 8},
                      TFormatCase{ifA4R4G4B4, 6, 8}, TFormatCase{ifX4R4G4B4, 2, 8}),
    [](const auto& param) { return std::string(GetFormatInfo(param.param.Source).Name); });

TEST(PngWriter, PaletteHasAll256EntriesAndTrnsOnlyWhenSomeAlphaIsNot255) {
  TImagingState state;
  TImageData image = Pattern(4, 4, ifIndex8);
  auto chunks = ParseChunks(testpng::Save({image}, state));
  ASSERT_NE(nullptr, Find(chunks, "PLTE"));
  // 256 entries of 3 bytes, although a 4x4 image cannot use more than 16 of them: without the
  // smallest setting the palette is not trimmed.
  EXPECT_EQ(768u, Find(chunks, "PLTE")->data.size());
  EXPECT_EQ(255 - 200, Find(chunks, "PLTE")->data[3 * 200]);  // R of entry 200
  EXPECT_EQ(nullptr, Find(chunks, "tRNS"));

  // Changing the last entry makes tRNS run to its full 256 bytes. No pixel uses it, because the
  // gradient of a 4x4 pattern stops at 6, so the palette alone decides whether the chunk is
  // written.
  image.Palette[255].A = 0;
  chunks = ParseChunks(testpng::Save({image}, state));
  EXPECT_EQ((std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}), ChunkTypes(chunks));
  ASSERT_EQ(256u, Find(chunks, "tRNS")->data.size());
  EXPECT_EQ(255, Find(chunks, "tRNS")->data[0]);
  EXPECT_EQ(0, Find(chunks, "tRNS")->data[255]);
}

TEST(PngWriter, PhysFromSavingMetadataOnlyRoundedInPixelsPerMetre) {
  TImagingState state;
  const TImageData image = Pattern(2, 2, ifR8G8B8);
  state.Metadata().SetMetaItem(kMetaPhysicalResX, 5000);  // loaded set: never written
  state.Metadata().SetMetaItem(kMetaPhysicalResY, 5000);
  EXPECT_EQ(nullptr, Find(ParseChunks(testpng::Save({image}, state)), "pHYs"));

  // One value lies above the half and one below, so neither truncation nor rounding up would give
  // both expected results.
  state.Metadata().SetMetaItemForSaving(kMetaPhysicalResX, 2834.6);
  state.Metadata().SetMetaItemForSaving(kMetaPhysicalResY, 3779.4);
  const auto chunks = ParseChunks(testpng::Save({image}, state));
  EXPECT_EQ((std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}), ChunkTypes(chunks));
  const auto& phys = Find(chunks, "pHYs")->data;
  ASSERT_EQ(9u, phys.size());
  EXPECT_EQ(2835u, BE32(&phys[0]));
  EXPECT_EQ(3779u, BE32(&phys[4]));
  // The unit byte: 1 means pixels per metre.
  EXPECT_EQ(1, phys[8]);
}

TEST(PngWriter, ZlibStreamUsesLevelAndWindowOfTheOptions) {
  TImagingState state;
  ASSERT_TRUE(state.SetOption(ImagingPNGCompressLevel, 9));
  const TImageData image = Pattern(40, 40, ifA8R8G8B8);
  // `auto` copies the chunk data before the temporary chunk list dies at the end of this
  // statement; keeping the pointer from Find would leave it dangling.
  auto idat = Find(ParseChunks(testpng::Save({image}, state)), "IDAT")->data;
  // The low digit 8 names deflate, and the high digit 7 gives a window of 2^(7 + 8) = 32768 bytes.
  EXPECT_EQ(0x78, idat[0]);       // deflate, 32 KiB window
  EXPECT_EQ(3, idat[1] >> 6);     // FLEVEL: maximum compression
  ASSERT_TRUE(state.SetOption(ImagingPNGCompressLevel, 1));
  idat = Find(ParseChunks(testpng::Save({image}, state)), "IDAT")->data;
  // Level 1 must show up as FLEVEL 0, the fastest class, which proves that the changed option
  // reaches zlib.
  EXPECT_EQ(0, idat[1] >> 6);
}

// What the adaptive choice must pick for each row, computed here from the definition.
std::vector<int> BestFilters(const TImageData& image, size_t bpp) {
  // Tries all five filters on each serialised row and records the one with the smallest sum of
  // absolute residues. `bpp` is the distance in bytes to the same sample of the pixel on the left.
  // The row length counts whole bytes per pixel, so this does not suit packed 1-bit rows.
  const auto layout = imaging::internal::PngLayoutOf(image.Format);
  const size_t n = static_cast<size_t>(image.Width) * layout.BytesPerPixel;
  // The row above the first one counts as all zeros, as PNG prescribes.
  std::vector<uint8_t> prev(n, 0), cur(n), out(n);
  std::vector<int> best;
  for (int32_t y = 0; y < image.Height; ++y) {
    imaging::internal::SerializeRow(image, y, cur.data());
    int64_t bestCost = -1;
    int bestType = 0;
    for (int t = 0; t < 5; ++t) {
      for (size_t i = 0; i < n; ++i) {
        // Left, above and above-left neighbours; those outside the image count as zero.
        const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        int pred = 0;
        if (t == 1) pred = a;
        if (t == 2) pred = b;
        // The sum is taken in int and so cannot wrap at 8 bits: 200 and 100 average to 150.
        if (t == 3) pred = (a + b) / 2;
        if (t == 4) {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // Ties go to left, then above, then above-left, the order the decoder must share. With a
          // = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is
          // chosen.
          pred = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
        }
        out[i] = static_cast<uint8_t>(cur[i] - pred);
      }
      int64_t cost = 0;
      // Residues count as signed bytes, so 255 costs 1 just as 1 does, and 128 costs 128.
      for (uint8_t v : out) cost += std::abs(static_cast<int8_t>(v));
      // The strict comparison keeps the lowest filter number on a tie. A bestCost of -1 marks that
      // nothing has been measured yet.
      if (bestCost < 0 || cost < bestCost) {
        bestCost = cost;
        bestType = t;
      }
    }
    best.push_back(bestType);
    // The unfiltered row becomes the reference for the next one, since filters predict from
    // original bytes and not from residues.
    std::swap(prev, cur);
  }
  return best;
}

TEST(PngWriter, FilterSettings) {
  struct TCase {
    const char* Name;
    TImageFormat Format;
    // Values 0 to 4 force that PNG filter on every row, 5 is the default by colour type, and 6
    // chooses row by row.
    int Setting;
    int Fixed;  // -1: adaptive, compare with BestFilters
  };
  // Adaptive mode leaves indexed and 1-bit images unfiltered, but an explicit filter is obeyed
  // even for indexed data.
  const TCase kCases[] = {
      {"RGB default Paeth", ifR8G8B8, 5, 4},        {"RGBA default Paeth", ifA8R8G8B8, 5, 4},
      {"RGB16 default Paeth", ifR16G16B16, 5, 4},   {"grey default none", ifGray8, 5, 0},
      {"grey alpha default none", ifA8Gray8, 5, 0}, {"indexed default none", ifIndex8, 5, 0},
      {"RGBA adaptive", ifA8R8G8B8, 6, -1},         {"grey16 adaptive", ifGray16, 6, -1},
      {"RGB adaptive", ifR8G8B8, 6, -1},            {"indexed adaptive stays none", ifIndex8, 6, 0},
      {"1-bit adaptive stays none", ifBinary, 6, 0}, {"fixed Sub", ifA8R8G8B8, 1, 1},
      {"fixed Up on grey", ifGray8, 2, 2},          {"fixed Average", ifR8G8B8, 3, 3},
      {"fixed Paeth on indexed", ifIndex8, 4, 4},   {"fixed none", ifA8R8G8B8, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TImagingState state;
    ASSERT_TRUE(state.SetOption(ImagingPNGPreFilter, c.Setting));
    // Twelve rows give four of gradient followed by eight of noise, so adaptive mode meets both
    // kinds of content.
    const TImageData image = Pattern(21, 12, c.Format, 7);
    const auto png = testpng::Save({image}, state);
    const auto chunks = ParseChunks(png);
    const auto layout = imaging::internal::PngLayoutOf(image.Format);
    // 21 one-bit pixels pack into 3 bytes; the other formats use whole bytes per pixel.
    const size_t rowBytes = c.Format == ifBinary ? 3 : 21 * layout.BytesPerPixel;
    const auto* idat = Find(chunks, "IDAT");
    ASSERT_NE(nullptr, idat);
    const auto types = testpng::FilterTypes(testpng::Inflate(idat->data), rowBytes, 12);
    if (c.Fixed >= 0) {
      EXPECT_EQ(std::vector<int>(12, c.Fixed), types);
    } else {
      const auto best = BestFilters(image, layout.BytesPerPixel);
      EXPECT_EQ(best, types);
      // Guards the test itself: if every row preferred the same filter, a writer that chose once
      // per image would pass too.
      EXPECT_NE(std::vector<int>(12, best[0]), best) << "pattern should make the choice vary by row";
    }
    // Whatever the filters, the pixels decode back.
    if (testpng::HavePillow()) {
      const auto pil = testpng::DecodeWithPillow(png);
      ASSERT_TRUE(pil.Ok);
      if (c.Format == ifA8R8G8B8 || c.Format == ifR8G8B8 || c.Format == ifIndex8) {
        for (int i = 0; i < 21 * 12; ++i) {
          const TColor32Rec p = GetPixel32(image, i % 21, i / 21);
          ASSERT_EQ(p.R, pil.Frame[0].Rgba[4 * i]) << i;
          ASSERT_EQ(p.A, pil.Frame[0].Rgba[4 * i + 3]) << i;
        }
      }
    }
  }
}

TEST(PngWriter, AnimationChunksSequenceDelaysAndPlayCount) {
  TImagingState state;
  std::vector<TImageData> frames = {Pattern(8, 6, ifA8R8G8B8, 1), Pattern(8, 6, ifA8R8G8B8, 2),
                                    Pattern(8, 6, ifA8R8G8B8, 3)};
  auto& meta = state.Metadata();
  meta.SetMetaItemForSaving(kMetaFrameDelay, 140, 0);
  // The numerator field has 16 bits, so 65548 is stored as 12.
  meta.SetMetaItemForSaving(kMetaFrameDelay, 65536 + 12, 1);  // 16 bits kept
  // frame 2 has no delay: a third of a second
  meta.SetMetaItemForSaving(kMetaAnimationLoops, 1, 0);
  meta.SetMetaItem(kMetaAnimationLoops, 7, 0);  // the loaded set is not read
  const auto png = testpng::Save(frames, state);
  const auto chunks = ParseChunks(png);
  // The first frame lives in IDAT, which plain PNG readers understand; later frames go into fdAT,
  // each after its own fcTL.
  EXPECT_EQ((std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"}),
            ChunkTypes(chunks));
  const auto& actl = Find(chunks, "acTL")->data;
  EXPECT_EQ(3u, BE32(&actl[0]));
  EXPECT_EQ(1u, BE32(&actl[4]));
  // Delays given in milliseconds are stored over 1000; the frame without one gets the fraction
  // 1/3.
  const uint16_t wantNum[3] = {140, 12, 1}, wantDen[3] = {1000, 1000, 3};
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const auto& fctl = Find(chunks, "fcTL", f)->data;
    ASSERT_EQ(26u, fctl.size());
    // fcTL and fdAT share one sequence counter, while IDAT carries no number. The run is fcTL 0,
    // fcTL 1, fdAT 2, fcTL 3, fdAT 4, so frame f > 0 has its fcTL at 2f - 1 and its fdAT at 2f.
    EXPECT_EQ(f == 0 ? 0u : 2u * f - 1, BE32(&fctl[0]));
    EXPECT_EQ(8u, BE32(&fctl[4]));
    EXPECT_EQ(6u, BE32(&fctl[8]));
    // Both offsets are zero: frames sit in the top-left corner of the canvas.
    EXPECT_EQ(0u, BE32(&fctl[12]) | BE32(&fctl[16]));
    EXPECT_EQ(wantNum[f], BE16(&fctl[20]));
    EXPECT_EQ(wantDen[f], BE16(&fctl[22]));
    // Dispose and blend operations are both 0, so a frame stays in place and the next one
    // overwrites its area instead of blending.
    EXPECT_EQ(0, fctl[24] | fctl[25]);
    if (f > 0) {
      const auto& fdat = Find(chunks, "fdAT", f - 1)->data;
      EXPECT_EQ(2u * f, BE32(&fdat[0]));
      // The 4-byte sequence number precedes the zlib data and has to be skipped before inflating.
      const auto raw = testpng::Inflate(std::span(fdat).subspan(4));
      EXPECT_EQ(std::vector<int>(6, 4), testpng::FilterTypes(raw, 32, 6));
    }
  }

  if (!testpng::HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with Pillow is not installed";
  const auto pil = testpng::DecodeWithPillow(png);
  ASSERT_TRUE(pil.Ok);
  EXPECT_EQ(1, pil.Loop);
  ASSERT_EQ(3u, pil.Frame.size());
  EXPECT_DOUBLE_EQ(140, pil.Frame[0].Duration);
  EXPECT_DOUBLE_EQ(12, pil.Frame[1].Duration);
  EXPECT_NEAR(333.33, pil.Frame[2].Duration, 0.01);
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < 48; ++i) {
      const TColor32Rec p = GetPixel32(frames[f], i % 8, i / 8);
      ASSERT_EQ(p.R, pil.Frame[f].Rgba[4 * i]) << f << " " << i;
      ASSERT_EQ(p.B, pil.Frame[f].Rgba[4 * i + 2]) << f << " " << i;
      ASSERT_EQ(p.A, pil.Frame[f].Rgba[4 * i + 3]) << f << " " << i;
    }
  }
}

TEST(PngWriter, WithoutPlayCountLoopsForEverAndOneImageHasNoAnimationChunks) {
  TImagingState state;
  // Animation metadata is set on purpose: with a single image it must not bring in any animation
  // chunk.
  state.Metadata().SetMetaItemForSaving(kMetaFrameDelay, 100, 0);
  state.Metadata().SetMetaItemForSaving(kMetaAnimationLoops, 3, 0);
  auto chunks = ParseChunks(testpng::Save({Pattern(3, 3, ifA8R8G8B8)}, state));
  EXPECT_EQ((std::vector<std::string>{"IHDR", "IDAT", "IEND"}), ChunkTypes(chunks));

  // Drops the play count of 3 set above; otherwise the two-frame file would not show the default.
  state.Metadata().ClearMetaItemsForSaving();
  chunks = ParseChunks(testpng::Save({Pattern(3, 3, ifA8R8G8B8), Pattern(3, 3, ifA8R8G8B8)}, state));
  // A play count of 0 means endless repetition in APNG.
  EXPECT_EQ(0u, BE32(&Find(chunks, "acTL")->data[4]));
}

TEST(PngWriter, LargerLaterFrameGrowsTheCanvasAndFramesTakeTheFirstFormat) {
  TImagingState state;
  // The canvas takes the largest width (6, from `wide`) and the largest height (5, from `tall`),
  // so no single image has its size.
  TImageData first = Pattern(4, 3, ifR8G8B8, 1);
  TImageData wide = Pattern(6, 2, ifA8R8G8B8, 2);
  TImageData tall = Pattern(2, 5, ifGray8, 3);
  const auto png = testpng::Save({first, wide, tall}, state);
  const auto chunks = ParseChunks(png);
  const auto& ihdr = chunks[0].data;
  EXPECT_EQ(6u, BE32(&ihdr[0]));
  EXPECT_EQ(5u, BE32(&ihdr[4]));
  EXPECT_EQ(2, ihdr[9]);  // the first image's RGB for every frame
  // Frame 0 is padded to the full canvas because it is also the IDAT image; later frames keep
  // their own size.
  const uint32_t wantW[3] = {6, 6, 2}, wantH[3] = {5, 2, 5};
  for (int f = 0; f < 3; ++f) {
    const auto& fctl = Find(chunks, "fcTL", f)->data;
    EXPECT_EQ(wantW[f], BE32(&fctl[4])) << f;
    EXPECT_EQ(wantH[f], BE32(&fctl[8])) << f;
  }
  // Frame 0 is the first image in the top-left corner of a zero canvas.
  const auto* idat = Find(chunks, "IDAT");
  const auto raw = testpng::Inflate(idat->data);
  // Each of the 5 rows has one filter byte plus 6 pixels of 3 bytes.
  ASSERT_EQ(5u * 19u, raw.size());
  std::vector<uint8_t> recon(5 * 18, 0);
  for (int y = 0; y < 5; ++y) {
    std::vector<uint8_t> row(raw.begin() + y * 19 + 1, raw.begin() + (y + 1) * 19);
    const std::vector<uint8_t> zero(18, 0);
    // Rows are restored from the top down, as each needs the finished row above it; the first uses
    // zeros. A fatal assertion stops the loop before a bad row can spoil those after it.
    ASSERT_TRUE(imaging::internal::UnfilterRow(raw[y * 19], row.data(), y ? &recon[(y - 1) * 18] : zero.data(), 18, 3));
    std::memcpy(&recon[y * 18], row.data(), 18);
  }
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      // Pixels right of column 3 or below row 2 lie outside the first image and must be black.
      const TColor32Rec p = x < 4 && y < 3 ? GetPixel32(first, x, y) : TColor32Rec{0, 0, 0, 255};
      EXPECT_EQ(p.R, recon[y * 18 + x * 3]) << x << "," << y;
      EXPECT_EQ(p.B, recon[y * 18 + x * 3 + 2]) << x << "," << y;
    }
  }
  std::string out;
  if (testpng::HavePngcheck()) {
    EXPECT_EQ(0, testpng::Pngcheck(png, &out)) << out;
  }
}

TEST(PngWriter, IndexedFramesWithDifferentPalettesAreStoredAsTruecolour) {
  TImagingState state;
  TImageData a = Pattern(4, 4, ifIndex8, 1), b = Pattern(4, 4, ifIndex8, 2);
  auto chunks = ParseChunks(testpng::Save({a, b}, state));
  EXPECT_EQ(3, chunks[0].data[9]);  // one palette for both: kept indexed
  // The gradient of a 4x4 pattern reaches only 6, so no pixel uses entry 10. A difference in an
  // unused entry is enough to give up the shared palette.
  b.Palette[10] = {1, 2, 3, 255};
  const auto png = testpng::Save({a, b}, state);
  chunks = ParseChunks(png);
  EXPECT_EQ(2, chunks[0].data[9]);
  EXPECT_EQ(nullptr, Find(chunks, "PLTE"));
  if (!testpng::HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with Pillow is not installed";
  const auto pil = testpng::DecodeWithPillow(png);
  ASSERT_EQ(2u, pil.Frame.size());
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(GetPixel32(b, i % 4, i / 4).R, pil.Frame[1].Rgba[4 * i]) << i;
    EXPECT_EQ(GetPixel32(b, i % 4, i / 4).G, pil.Frame[1].Rgba[4 * i + 1]) << i;
  }
}

TEST(PngWriter, RefusesEmptyOrInconsistentImagesWithoutWriting) {
  TImagingState state;
  TMemoryStream st;
  EXPECT_FALSE(SaveMultiImageToStream("png", st, {}, state));
  TImageData broken = Pattern(4, 4, ifA8R8G8B8);
  // Ten bytes instead of the 64 that a 4x4 image of 4-byte pixels needs.
  broken.Bits.resize(10);
  EXPECT_FALSE(SaveMultiImageToStream("png", st, {broken}, state));
  EXPECT_FALSE(SaveMultiImageToStream("bmp", st, {Pattern(2, 2, ifGray8)}, state));
  // All three calls share this stream, so a size of zero shows that none of them left even a
  // signature behind.
  EXPECT_EQ(0, st.Size());
}

TEST(PngWriter, PngcheckAcceptsEveryKindOfOutput) {
  if (!testpng::HavePngcheck()) GTEST_SKIP() << "pngcheck is not installed";
  TImagingState state;
  // Adaptive filtering and a resolution make the files carry varied filter types and a pHYs chunk
  // as well.
  ASSERT_TRUE(state.SetOption(ImagingPNGPreFilter, 6));
  state.Metadata().SetMetaItemForSaving(kMetaPhysicalResX, 3780);
  state.Metadata().SetMetaItemForSaving(kMetaPhysicalResY, 3780);
  TImageData translucent = Pattern(9, 9, ifIndex8);
  // One translucent entry brings tRNS into the set of chunks being checked.
  translucent.Palette[0].A = 10;
  // The inputs span 1-bit, indexed, 16-bit and animated output; the two indexed frames share a
  // palette and so stay indexed.
  const std::vector<std::vector<TImageData>> kInputs = {
      {Pattern(9, 9, ifBinary)},     {translucent},
      {Pattern(9, 9, ifA16Gray16)},  {Pattern(9, 9, ifA16R16G16B16)},
      {Pattern(9, 9, ifR8G8B8), Pattern(9, 9, ifR8G8B8, 5)},
      {Pattern(9, 9, ifIndex8), Pattern(9, 9, ifIndex8, 3)},
  };
  for (size_t i = 0; i < kInputs.size(); ++i) {
    std::string out;
    EXPECT_EQ(0, testpng::Pngcheck(testpng::Save(kInputs[i], state), &out)) << "input " << i << ": " << out;
  }
}

}  // namespace
}  // namespace pakmill
