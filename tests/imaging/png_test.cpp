// The PNG/APNG decoder: fixtures made by ImageMagick and Pillow compared with those tools' own
// decodings, round trips through our writer, and damaged or hostile input.
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "imaging/loader_fixtures.h"
#include "support/png_inspect.h"
#include "shared/errors.h"

namespace pakmill {
namespace {

using imaging::testing::MatchesReference;
using imaging::testing::ReadRawReference;
using imaging::testing::ReadRawReferences;
using testpng::Concat;
using testpng::Ihdr;
using testpng::MakeChunk;

// A file of tests/fixtures/imaging/png.
std::vector<uint8_t> Fixture(const std::string& name) { return imaging::testing::ReadFixture("png/" + name); }

// Clears the images but not the state, so options and metadata carry over from one load to the
// next. Tests that load twice with one state clear the metadata themselves where a leftover item
// could satisfy a check. With all = false only the first image is wanted.
bool Load(const std::vector<uint8_t>& data, std::vector<TImageData>& images, TImagingState& state, bool all = true) {
  images.clear();
  return imaging::LoadPng(data, state, all, images);
}

struct TFixtureCase {
  const char* Name;
  TImageFormat Format;
};

// Adds nothing to the gtest base. It only gives the parameterised test a suite to which the table
// of files below can be bound.
class PngFixture : public ::testing::TestWithParam<TFixtureCase> {};

// Each fixture decodes to the expected pixel format and to exactly the 16-bit RGBA that
// ImageMagick reads from the same file.
TEST_P(PngFixture, MatchesImageMagick) {
  const auto& c = GetParam();
  const auto data = Fixture(std::string(c.Name) + ".png");
  TImagingState state;
  std::vector<TImageData> images;
  ASSERT_TRUE(Load(data, images, state));
  ASSERT_EQ(1u, images.size());
  const TImageData& image = images[0];
  // A wrong format is reported by name and the test goes on, while a wrong size stops it, since
  // the pixel comparison below relies on 13 x 11.
  EXPECT_EQ(c.Format, image.Format) << GetFormatInfo(image.Format).Name;
  ASSERT_EQ(13, image.Width);
  ASSERT_EQ(11, image.Height);
  EXPECT_TRUE(MatchesReference(image, ReadRawReference(std::string("png/") + c.Name + ".rgba16", 13, 11, 2),
                               {.SamePrecision = false}));
}

// Grey of 2 and 4 bits widens to ifGray8, but 1 bit stays ifBinary. Palette files of each depth
// become ifIndex8. A tRNS chunk turns grey or RGB into the format with alpha, while for palette
// files it changes only the palette, so pal8_trns is still ifIndex8. The last argument uses the
// file name as the test name, so a name may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ColourTypesAndDepths, PngFixture,
    ::testing::Values(TFixtureCase{"gray1", ifBinary}, TFixtureCase{"gray2", ifGray8}, TFixtureCase{"gray4", ifGray8},
                      TFixtureCase{"gray8", ifGray8}, TFixtureCase{"gray16", ifGray16},
                      TFixtureCase{"gray8_trns", ifA8Gray8}, TFixtureCase{"grayalpha8", ifA8Gray8},
                      TFixtureCase{"grayalpha16", ifA16Gray16}, TFixtureCase{"rgb8", ifR8G8B8},
                      TFixtureCase{"rgb8_trns", ifA8R8G8B8}, TFixtureCase{"rgb16", ifR16G16B16},
                      TFixtureCase{"rgba8", ifA8R8G8B8}, TFixtureCase{"rgba16", ifA16R16G16B16},
                      TFixtureCase{"pal1", ifIndex8}, TFixtureCase{"pal2", ifIndex8}, TFixtureCase{"pal4", ifIndex8},
                      TFixtureCase{"pal8", ifIndex8}, TFixtureCase{"pal8_trns", ifIndex8},
                      TFixtureCase{"rgba16_adam7", ifA16R16G16B16}, TFixtureCase{"gray4_adam7", ifGray8},
                      TFixtureCase{"gray1_adam7", ifBinary}, TFixtureCase{"pal8_adam7", ifIndex8},
                      TFixtureCase{"rgb8_phys", ifR8G8B8}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(PngDecoder, PaletteAlphaComesFromTrns) {
  TImagingState state;
  std::vector<TImageData> images;
  ASSERT_TRUE(Load(Fixture("pal8_trns.png"), images, state));
  bool translucent = false;
  // One entry below 255 is enough here. The second file has no transparency, so there the entire
  // palette must be opaque.
  for (const auto& c : images[0].Palette) translucent = translucent || c.A != 255;
  EXPECT_TRUE(translucent);
  ASSERT_TRUE(Load(Fixture("pal8.png"), images, state));
  for (const auto& c : images[0].Palette) ASSERT_EQ(255, c.A);
}

TEST(PngDecoder, ReportsPhysicalResolutionInPixelsPerMetre) {
  TImagingState state;
  std::vector<TImageData> images;
  ASSERT_TRUE(Load(Fixture("rgb8_phys.png"), images, state));
  // PNG stores pixels per metre as whole numbers: 72 / 0.0254 = 2834.6 gives 2835, and 150 /
  // 0.0254 = 5905.5 gives 5906.
  EXPECT_DOUBLE_EQ(2835, state.Metadata().GetMetaItem(kMetaPhysicalResX, 0));  // 72 dpi
  EXPECT_DOUBLE_EQ(5906, state.Metadata().GetMetaItem(kMetaPhysicalResY, 0));  // 150 dpi
  // Without this the resolution of the first file would still be there and the check for its
  // absence would mean nothing.
  state.Metadata().ClearMetaItems();
  ASSERT_TRUE(Load(Fixture("rgb8.png"), images, state));
  EXPECT_FALSE(state.Metadata().HasMetaItem(kMetaPhysicalResX, 0));
}

// Composed frames against Pillow's composition of the same file.
// `skip` reference frames come before our first image.
void ExpectFramesLike(const std::vector<TImageData>& images, const std::string& reference, size_t skip) {
  const auto want = ReadRawReferences("png/" + reference, 12, 10);
  // Guards the index f + skip below. A failed ASSERT leaves only this helper, and the calling test
  // runs on.
  ASSERT_GE(want.size(), images.size() + skip);
  for (size_t f = 0; f < images.size(); ++f) {
    SCOPED_TRACE(::testing::Message() << "frame " << f);
    ASSERT_EQ(ifA8R8G8B8, images[f].Format);
    // Two correct blends can round a channel differently, hence the tolerance of 1. Colour under
    // zero alpha cannot be seen, so it is not held against the decoder.
    EXPECT_TRUE(MatchesReference(images[f], want[f + skip], {.Tolerance = 1, .VisibleColourOnly = true}));
  }
}

TEST(PngDecoder, ComposesApngFramesWithDisposeAndBlendOps) {
  TImagingState state;
  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  std::vector<TImageData> images;
  ASSERT_TRUE(Load(Fixture("apng_ops.png"), images, state));
  ASSERT_EQ(4u, images.size());
  ExpectFramesLike(images, "apng_ops.rgba", 0);
  // Delays in the metadata are in milliseconds, one item per frame index.
  const double delays[4] = {100, 250, 40, 1000};
  for (int f = 0; f < 4; ++f) EXPECT_DOUBLE_EQ(delays[f], state.Metadata().GetMetaItem(kMetaFrameDelay, f)) << f;
  EXPECT_DOUBLE_EQ(3, state.Metadata().GetMetaItem(kMetaAnimationLoops, 0, -1));

  // The first file has one frame more than the second, so its delays and loop count must not
  // linger.
  state.Metadata().ClearMetaItems();
  ASSERT_TRUE(Load(Fixture("apng_blend.png"), images, state));
  ASSERT_EQ(3u, images.size());
  ExpectFramesLike(images, "apng_blend.rgba", 0);
  // In APNG a play count of 0 means endless repetition. The fallback of -1 keeps a missing item
  // from passing as 0.
  EXPECT_DOUBLE_EQ(0, state.Metadata().GetMetaItem(kMetaAnimationLoops, 0, -1));
}

TEST(PngDecoder, DefaultImageOutsideTheAnimationIsNotAFrame) {
  TImagingState state;
  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  std::vector<TImageData> images;
  ASSERT_TRUE(Load(Fixture("apng_default_image.png"), images, state));
  // The default image is left out of the result altogether, so the list starts with the first
  // animation frame, as the reference does.
  EXPECT_EQ(2u, images.size());
  ExpectFramesLike(images, "apng_default_image.rgba", 0);
}

TEST(PngDecoder, WithoutAnimationLoadingOnlyTheDefaultImageLoads) {
  TImagingState state;  // option 27 is off by default
  std::vector<TImageData> images;
  ASSERT_TRUE(Load(Fixture("apng_ops.png"), images, state));
  ASSERT_EQ(1u, images.size());
  // A still load must not leave animation metadata behind, or a caller would take the single image
  // for a frame.
  EXPECT_FALSE(state.Metadata().HasMetaItem(kMetaFrameDelay, 0));
  ExpectFramesLike(images, "apng_ops.rgba", 0);  // frame 0 is the default image

  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  // Even with the animation option on, a caller that asks for one image gets one.
  ASSERT_TRUE(Load(Fixture("apng_ops.png"), images, state, /*all=*/false));
  EXPECT_EQ(1u, images.size());
}

TEST(PngDecoder, RoundTripsEveryStoredFormatThroughOurWriter) {
  for (TImageFormat f : {ifIndex8, ifBinary, ifGray8, ifA8Gray8, ifGray16, ifA16Gray16, ifR8G8B8, ifA8R8G8B8,
                         ifR16G16B16, ifA16R16G16B16}) {
    SCOPED_TRACE(GetFormatInfo(f).Name);
    TImageData image;
    // A width of 17 is no multiple of 8, so a 1-bit row takes three bytes with seven padding bits
    // in the last. That exercises the packing at the end of a row.
    ASSERT_TRUE(NewImage(17, 9, f, image));
    uint32_t s = 99;
    for (auto& b : image.Bits) {
      // A linear congruential generator with a fixed seed gives the same bytes on each run. The
      // top byte is taken because the low bits of such a generator repeat after short periods.
      s = s * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(s >> 24);
    }
    if (f == ifBinary) {
      // ifBinary keeps one pixel per byte with value 0 or 1. Other values could not come back from
      // a 1-bit file.
      for (auto& b : image.Bits) b &= 1;
    }
    // The format test sits in the loop condition, so the loop does nothing for the other formats.
    // Alpha falls from 255 to 0 over the palette, so transparency has to round trip too.
    for (int i = 0; i < 256 && f == ifIndex8; ++i) image.Palette[i] = {uint8_t(i), uint8_t(i / 2), 9, uint8_t(255 - i)};
    // PNG filters are lossless, so the choice of filter setting may change the file but never the
    // pixels.
    for (int pre : {5, 6}) {
      TImagingState state;
      ASSERT_TRUE(state.SetOption(ImagingPNGPreFilter, pre));
      const auto png = testpng::Save({image}, state);
      std::vector<TImageData> back;
      ASSERT_TRUE(Load(png, back, state));
      ASSERT_EQ(1u, back.size());
      EXPECT_EQ(f, back[0].Format);
      EXPECT_EQ(image.Bits, back[0].Bits);
      EXPECT_EQ(image.Palette, back[0].Palette);
    }
  }
}

TEST(PngDecoder, RoundTripsAnimationDelaysAndPlayCount) {
  TImagingState state;
  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  std::vector<TImageData> frames(3);
  for (int f = 0; f < 3; ++f) {
    ASSERT_TRUE(NewImage(5, 4, ifA8R8G8B8, frames[f]));
    // The factor f + 3 makes the frames differ, so swapped or repeated frames would be noticed.
    // The products wrap at 256.
    for (size_t i = 0; i < frames[f].Bits.size(); ++i) frames[f].Bits[i] = static_cast<uint8_t>(i * (f + 3));
    // Each fourth byte is alpha. With opaque frames, blending over the canvas and replacing it
    // give the same pixels, so the comparison does not depend on which one the writer picks.
    for (size_t i = 3; i < frames[f].Bits.size(); i += 4) frames[f].Bits[i] = 255;
  }
  // The value comes before the index here, whereas GetMetaItem takes the index second. Frame 1
  // gets an explicit 0 and frame 2 gets no delay at all.
  state.Metadata().SetMetaItemForSaving(kMetaFrameDelay, 140, 0);
  state.Metadata().SetMetaItemForSaving(kMetaFrameDelay, 0, 1);
  state.Metadata().SetMetaItemForSaving(kMetaAnimationLoops, 2, 0);
  const auto png = testpng::Save(frames, state);
  std::vector<TImageData> back;
  ASSERT_TRUE(Load(png, back, state));
  ASSERT_EQ(3u, back.size());
  for (int f = 0; f < 3; ++f) EXPECT_EQ(frames[f].Bits, back[f].Bits) << f;
  EXPECT_DOUBLE_EQ(140, state.Metadata().GetMetaItem(kMetaFrameDelay, 0));
  EXPECT_DOUBLE_EQ(0, state.Metadata().GetMetaItem(kMetaFrameDelay, 1));
  // Frame 2 shows the default for a missing delay, which differs from the explicit 0 of frame 1.
  EXPECT_DOUBLE_EQ(333, state.Metadata().GetMetaItem(kMetaFrameDelay, 2));  // 1/3 s
  EXPECT_DOUBLE_EQ(2, state.Metadata().GetMetaItem(kMetaAnimationLoops, 0));
}

TEST(PngDecoder, OpaqueAnimationsComeBackInTheirOwnFormat) {
  for (TImageFormat f : {ifGray8, ifR8G8B8, ifR16G16B16, ifIndex8, ifBinary}) {
    SCOPED_TRACE(GetFormatInfo(f).Name);
    std::vector<TImageData> frames(2);
    for (int n = 0; n < 2; ++n) {
      ASSERT_TRUE(NewImage(7, 5, f, frames[n]));
      // The factors 5 and 6 make the two frames differ in content while the format stays the same.
      for (size_t i = 0; i < frames[n].Bits.size(); ++i) frames[n].Bits[i] = static_cast<uint8_t>(i * (n + 5));
      if (f == ifBinary) {
        for (auto& b : frames[n].Bits) b &= 1;
      }
      // Both frames get the same palette because a PNG holds one PLTE for all its frames. Alpha is
      // 255 throughout to keep the animation opaque.
      for (int i = 0; i < 256 && f == ifIndex8; ++i) frames[n].Palette[i] = {uint8_t(i), uint8_t(i ^ 0x5A), 7, 255};
    }
    TImagingState state;
    ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
    std::vector<TImageData> back;
    ASSERT_TRUE(Load(testpng::Save(frames, state), back, state));
    ASSERT_EQ(2u, back.size());
    for (int n = 0; n < 2; ++n) {
      EXPECT_EQ(f, back[n].Format);
      EXPECT_EQ(frames[n].Bits, back[n].Bits);
      EXPECT_EQ(frames[n].Palette, back[n].Palette);
    }
  }
}

TEST(PngDecoder, DelayWithZeroDenominatorCountsHundredths) {
  const std::vector<uint8_t> raw = {0, 1, 2, 3, 0, 4, 5, 6};  // 2 x 1... as two 1x1 RGB rows
  // Builds the 26 bytes of a frame control chunk, numbers in big-endian order: sequence at 0,
  // width 1 at 4, height 2 at 8, delay numerator at 20 and denominator at 22. Offsets, dispose and
  // blend stay 0. Only the low byte of the sequence number is written, so it must be below 256.
  auto fctl = [](uint32_t seq, uint16_t num, uint16_t den) {
    std::vector<uint8_t> d(26, 0);
    d[3] = static_cast<uint8_t>(seq);
    d[7] = 1;
    d[11] = 2;
    d[20] = static_cast<uint8_t>(num >> 8);
    d[21] = static_cast<uint8_t>(num);
    d[22] = static_cast<uint8_t>(den >> 8);
    d[23] = static_cast<uint8_t>(den);
    return MakeChunk("fcTL", d);
  };
  // The frame control comes before the IDAT, which makes the default image frame 0, so the
  // single-frame animation needs no fdAT.
  const auto png = Concat({Ihdr(1, 2, 8, 2), MakeChunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}), fctl(0, 7, 0),
                           MakeChunk("IDAT", testpng::Deflate(raw)), MakeChunk("IEND", {})});
  TImagingState state;
  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  std::vector<TImageData> images;
  ASSERT_TRUE(Load(png, images, state));
  ASSERT_EQ(1u, images.size());
  // A denominator of 0 is read as 100, so 7 / 100 s is 70 ms.
  EXPECT_DOUBLE_EQ(70, state.Metadata().GetMetaItem(kMetaFrameDelay, 0));
}

// ---- Damaged and hostile input ----

TEST(PngDecoder, EveryTruncationFailsCleanly) {
  for (const char* name : {"rgba8.png", "pal4.png", "gray4_adam7.png", "apng_ops.png"}) {
    SCOPED_TRACE(name);
    const auto data = Fixture(name);
    TImagingState state;
    ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
    // Tries each proper prefix, from no bytes at all to a file lacking just its last byte, which
    // belongs to the CRC of IEND. ASSERT stops at the first cut that loads, as the rest would
    // repeat the message.
    for (size_t n = 0; n < data.size(); ++n) {
      std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<long>(n));
      std::vector<TImageData> images;
      ASSERT_FALSE(Load(cut, images, state)) << "cut at " << n;
    }
  }
}

TEST(PngDecoder, FlippedBytesNeverCrash) {
  const auto data = Fixture("apng_ops.png");
  TImagingState state;
  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  int loaded = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    auto damaged = data;
    // XOR with a nonzero value always changes the byte. CRC-32 catches any error confined to 32
    // neighbouring bits, so damage in a type, the data or a CRC is sure to be seen. Damage in a
    // length moves the place where the CRC is looked for.
    damaged[i] ^= 0x41;
    std::vector<TImageData> images;
    loaded += Load(damaged, images, state) ? 1 : 0;
  }
  EXPECT_EQ(0, loaded) << "a CRC or signature check should catch every flip";
}

TEST(PngDecoder, RejectsBrokenStructure) {
  const std::vector<uint8_t> row = {0, 10, 20, 30};
  const auto idat = MakeChunk("IDAT", testpng::Deflate(row));
  const auto iend = MakeChunk("IEND", {});
  auto badCrc = idat;
  // Changes only the stored CRC. The compressed data stays intact, so nothing but the CRC check
  // can refuse the chunk.
  badCrc.back() ^= 1;
  // PNG defines filter types 0 to 4, so 5 is the first unknown one.
  std::vector<uint8_t> badFilterRow = {5, 10, 20, 30};
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Png;
  };
  // The good row shows that the shared parts are valid, so the others fail for the one thing
  // changed. Colour type 2 allows depths 8 and 16 only. A 2 x 1 RGB image needs 7 bytes but the
  // stream holds 4. IDAT chunks must follow each other directly, so a tEXt between them breaks the
  // file. The capital first letter of ZZZZ marks a chunk that a decoder may not skip.
  const TCase kCases[] = {
      {"good", Concat({Ihdr(1, 1, 8, 2), idat, iend})},
      {"bad CRC", Concat({Ihdr(1, 1, 8, 2), badCrc, iend})},
      {"no IEND", Concat({Ihdr(1, 1, 8, 2), idat})},
      {"no IDAT", Concat({Ihdr(1, 1, 8, 2), iend})},
      {"IHDR not first", Concat({idat, Ihdr(1, 1, 8, 2), iend})},
      {"zero width", Concat({Ihdr(0, 1, 8, 2), idat, iend})},
      {"bad depth", Concat({Ihdr(1, 1, 4, 2), idat, iend})},
      {"bad colour type", Concat({Ihdr(1, 1, 8, 5), idat, iend})},
      {"palette without PLTE", Concat({Ihdr(1, 1, 8, 3), idat, iend})},
      {"unknown filter type", Concat({Ihdr(1, 1, 8, 2), MakeChunk("IDAT", testpng::Deflate(badFilterRow)), iend})},
      {"data short of the image", Concat({Ihdr(2, 1, 8, 2), idat, iend})},
      {"not a zlib stream", Concat({Ihdr(1, 1, 8, 2), MakeChunk("IDAT", {1, 2, 3, 4, 5, 6}), iend})},
      {"split IDAT", Concat({Ihdr(1, 1, 8, 2), MakeChunk("IDAT", {}), MakeChunk("tEXt", {'a', 0}), idat, iend})},
      {"unknown critical chunk", Concat({Ihdr(1, 1, 8, 2), MakeChunk("ZZZZ", {}), idat, iend})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TImagingState state;
    std::vector<TImageData> images;
    EXPECT_EQ(std::string(c.Name) == "good", Load(c.Png, images, state));
  }
}

TEST(PngDecoder, HugeDimensionsInATinyFileFailWithoutAllocating) {
  const std::vector<uint8_t> row = {0, 0, 0, 0};
  // The largest sizes the format allows: their data size does not fit 63 bits.
  for (const uint32_t side : {60000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(side);
    const auto png = Concat({Ihdr(side, side, 8, 6), MakeChunk("IDAT", testpng::Deflate(row)), MakeChunk("IEND", {})});
    // Confirms how little input stands behind the claimed size. Deflate expands at most about 1032
    // times, while 60000 x 60000 RGBA pixels take 14.4 GB.
    EXPECT_LT(png.size(), 100u);
    TImagingState state;
    std::vector<TImageData> images;
    // The load must return false. An exception from the memory budget would fail the test.
    EXPECT_FALSE(Load(png, images, state));
  }
}

TEST(PngDecoder, HugeCanvasBehindTinyFramesFailsWithoutAllocating) {
  // The IDAT is no frame and is never decoded, yet it must be able to back the 30000 x 30000
  // canvas the frames are composed on (3.6 GB, within the memory budget).
  std::vector<uint8_t> fctl(26, 0);
  fctl[3] = 0;   // sequence 0
  fctl[7] = 1;   // 1 x 1 frame
  fctl[11] = 1;
  // An fdAT starts with its own sequence number, here 1 after the 0 of the frame control, and the
  // compressed pixels follow.
  std::vector<uint8_t> fdat = {0, 0, 0, 1};
  const auto pixel = testpng::Deflate({0, 1, 2, 3, 4});
  fdat.insert(fdat.end(), pixel.begin(), pixel.end());
  // The frame control comes after the IDAT, so the default image is no part of the animation and
  // the single frame is the one in the fdAT.
  const auto png = Concat({Ihdr(30000, 30000, 8, 6), MakeChunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}),
                           MakeChunk("IDAT", pixel), MakeChunk("fcTL", fctl), MakeChunk("fdAT", fdat),
                           MakeChunk("IEND", {})});
  TImagingState state;
  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  std::vector<TImageData> images;
  EXPECT_FALSE(Load(png, images, state));
}

TEST(PngDecoder, PlausibleButHugeImageGoesThroughTheMemoryBudget) {
  // 70000 x 70000 grey needs 4.9 GB, more than the default budget; enough compressed bytes are
  // present for the size to be plausible, so only the budget stops it.
  std::vector<uint8_t> idat(5u << 20, 0x55);
  const auto png =
      Concat({Ihdr(70000, 70000, 8, 0), MakeChunk("IDAT", idat), MakeChunk("IEND", {})});
  TImagingState state;
  std::vector<TImageData> images;
  // 5 MiB times 1032 is about 5.4 GB, above the 4.9 GB needed, so the plausibility check lets the
  // size through. The filler is not a valid zlib stream, so the exception has to come before any
  // inflating.
  EXPECT_THROW(Load(png, images, state), EMemoryBudgetError);
}

TEST(PngDecoder, AnimationErrorsFailTheAnimatedLoadOnly) {
  const auto data = Fixture("apng_ops.png");
  // Swap the sequence number of the second fcTL: the animation is broken, the default image is not.
  auto damaged = data;
  const auto chunks = testpng::ParseChunks(data);
  // Offset of the current chunk's length field, starting behind the 8-byte signature.
  size_t pos = 8;
  int seen = 0;
  for (const auto& c : chunks) {
    // The counter moves only when the type matches, because && skips its right side otherwise.
    if (c.type == "fcTL" && ++seen == 2) {
      // Length and type take 8 bytes, and the low byte of the sequence number is the fourth byte
      // of the data.
      damaged[pos + 8 + 3] = 9;
      // The CRC covers the type and the 26 data bytes. It is made valid again so that the load
      // fails on the sequence number and not on the checksum.
      const uint32_t crc = static_cast<uint32_t>(crc32(0, &damaged[pos + 4], 4 + 26));
      for (int i = 0; i < 4; ++i) damaged[pos + 8 + 26 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    // The 12 bytes are length, type and CRC.
    pos += 12 + c.data.size();
  }
  TImagingState state;
  std::vector<TImageData> images;
  // Animation loading is off by default, so the broken frame control does not stop the default
  // image.
  EXPECT_TRUE(Load(damaged, images, state));
  ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
  EXPECT_FALSE(Load(damaged, images, state));
}

}  // namespace
}  // namespace pakmill

namespace pakmill {
namespace {

// The facade finds these loaders through recognition and reports their metadata.
TEST(ImagingFacade, LoadsPngBmpAndTargaByContent) {
  struct TCase {
    std::string Path, Ext;
    size_t Images;
  };
  const TCase kCases[] = {
      {"png/apng_ops.png", "png", 4}, {"bmp/topdown32.bmp", "bmp", 1}, {"tga/rgb24_topleft.tga", "tga", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Path);
    const auto data = imaging::testing::ReadFixture(c.Path);
    // Only the bytes are passed, no file name, so the format has to be recognised from the
    // content.
    EXPECT_EQ(c.Ext, DetermineMemoryFormat(data));
    TImagingState state;
    ASSERT_TRUE(state.SetOption(ImagingPNGLoadAnimated, 1));
    TMemoryStream st(data);
    std::vector<TImageData> images;
    ASSERT_TRUE(LoadMultiImageFromStream(st, images, state));
    EXPECT_EQ(c.Images, images.size());
    TImageData first;
    ASSERT_TRUE(LoadImageFromMemory(data, first, state));
    // Loading a single image from memory must give the same pixels as the first image of the full
    // load from a stream.
    EXPECT_EQ(images[0].Bits, first.Bits);
  }
}

}  // namespace
}  // namespace pakmill
