/*
 * Turns small images, built in memory or read from fixtures, into PNG or APNG through
 * RecompressImageToPng, then parses the result and compares chunks, row filters, pixels and timing
 * with expected values. The fixture class owns one imaging state and one console, and Recompress
 * lends both to each conversion it runs, so whatever one conversion leaves in the state is there
 * for the next one in the same test. Tests that compare settings call FreshImaging to cut that
 * link; the resolution and leak tests depend on it and convert several images in a row. Expected
 * pixels are mostly recomputed from the formula that filled the input.
 */
#include "pakmill/pngrecomp.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "imaging/imaging.h"
#include "pakmill/animtex.h"
#include "pakmill/console.h"
#include "support/png_inspect.h"

namespace pakmill {
namespace {

using testpng::Fixture;
using testpng::ParsePng;
using testpng::TChunk;
using testpng::TPng;

struct TRGB {
  uint8_t r, g, b;
};


// ---- GIF input, written with giflib so every extension is under the test's control ----

struct TGifFrame {
  std::optional<int> delayCs;  // no Graphic Control Extension when empty
  // Shifts the palette indices by 40 per unit, so frames of the same size hold different pixels:
  // salts 0, 1 and 2 put index 0, 40 and 80 at the origin.
  int salt = 0;
};

// Red equals the index, so all 256 colours differ and a wrong index cannot pass as the right
// colour. Index 100 gives (100, 155, 244), the last from 500 & 0xFF.
TRGB GifColour(int i) { return {uint8_t(i), uint8_t(255 - i), uint8_t((i * 5) & 0xFF)}; }
// Pixel (10, 2) with salt 1 has index 70 + 6 + 40 = 116. Larger sums wrap at 256, the size of the
// colour map.
int GifIndex(int x, int y, int salt) { return (x * 7 + y * 3 + salt * 40) & 0xFF; }

// giflib writes through the callback, which finds `out` in UserData and appends to it, so the
// vector has to outlive the handle. The format fixes the order of the calls: screen descriptor
// with the global colours, loop extension, then for each frame its control extension, image
// descriptor and rows.
std::vector<uint8_t> MakeGif(int w, int h, const std::vector<TGifFrame>& frames, std::optional<int> loops) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* g = EGifOpen(&out,
                            [](GifFileType* gf, const GifByteType* b, int n) {
                              auto* v = static_cast<std::vector<uint8_t>*>(gf->UserData);
                              v->insert(v->end(), b, b + n);
                              return n;
                            },
                            &err);
  EXPECT_NE(g, nullptr);
  // Selects GIF89a, the version that defines the extension blocks written below.
  EGifSetGifVersion(g, true);
  ColorMapObject* cm = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i) {
    const TRGB c = GifColour(i);
    cm->Colors[i] = GifColorType{c.r, c.g, c.b};
  }
  EGifPutScreenDesc(g, w, h, 8, 0, cm);
  if (loops) {
    EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(g, 11, "NETSCAPE2.0");
    // Sub-block id 1, then the loop count as a 16-bit little-endian number: a count of 3 becomes
    // the bytes 1, 3, 0.
    const uint8_t sub[3] = {1, uint8_t(*loops), uint8_t(*loops >> 8)};
    EGifPutExtensionBlock(g, 3, sub);
    EGifPutExtensionTrailer(g);
  }
  std::vector<GifPixelType> row(size_t(w), 0);
  for (const auto& f : frames) {
    // The control extension applies to the image after it, so it is written before the image
    // descriptor. An empty delay writes no extension at all, which is a different input from a
    // delay of 0.
    if (f.delayCs) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      // GIF delays count hundredths of a second; the 10 used below has to come out as 100/1000 s
      // in the APNG.
      gcb.DelayTime = *f.delayCs;
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) row[size_t(x)] = GifPixelType(GifIndex(x, y, f.salt));
      EGifPutLine(g, row.data(), w);
    }
  }
  // Closing writes the trailer and frees the handle, so `out` is complete only from here on. The
  // colour map was allocated by this function and is freed separately.
  EGifCloseFile(g, &err);
  GifFreeMapObject(cm);
  return out;
}

// A frame's pixels as RGBA, whatever colour type the file uses.
std::vector<uint8_t> FrameRgba(const TPng& png, size_t frame) {
  // The pixel count comes from the frame's own size, which can be smaller than the image's, as
  // with mip levels. A frame number the file does not have makes at() throw.
  const auto& f = png.frames.at(frame);
  std::vector<uint8_t> v;
  const size_t n = size_t(f.width) * f.height;
  // The offsets below count one byte per sample, so packed and 16-bit samples are turned away
  // here.
  if (png.depth != 8) {
    ADD_FAILURE() << "FrameRgba handles 8-bit samples only";
    return v;
  }
  const TChunk* plte = nullptr;
  const TChunk* trns = nullptr;
  for (const auto& c : png.palette) {
    if (c.type == "PLTE") plte = &c;
    if (c.type == "tRNS") trns = &c;
  }
  for (size_t i = 0; i < n; ++i) {
    switch (png.colour) {
      case 2: v.insert(v.end(), {f.pixels[3 * i], f.pixels[3 * i + 1], f.pixels[3 * i + 2], 255}); break;
      case 6: v.insert(v.end(), f.pixels.begin() + 4 * i, f.pixels.begin() + 4 * i + 4); break;
      case 3: {
        // The pixel byte is a palette index. tRNS may be shorter than PLTE, and entries past its
        // end are opaque: with 10 alpha bytes, index 12 gets 255.
        const size_t k = f.pixels[i];
        v.insert(v.end(), {plte->data[3 * k], plte->data[3 * k + 1], plte->data[3 * k + 2],
                           trns && k < trns->data.size() ? trns->data[k] : uint8_t(255)});
        break;
      }
      default: ADD_FAILURE() << "colour type " << int(png.colour); return v;
    }
  }
  return v;
}

// The pixels a MakeGif frame with this salt must decode to, in the row order FrameRgba uses. Alpha
// is 255 throughout because MakeGif never sets a transparent colour.
std::vector<uint8_t> GifFrameRgba(int w, int h, int salt) {
  std::vector<uint8_t> v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = GifColour(GifIndex(x, y, salt));
      v.insert(v.end(), {c.r, c.g, c.b, 255});
    }
  return v;
}

// Expected samples in PNG order, red first and top row first. Alpha is appended just for 32 bits,
// which makes 4 bytes per pixel instead of 3, matching colour types 6 and 2.
std::vector<uint8_t> TgaRgb(int w, int h, int bits) {
  std::vector<uint8_t> v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto p = testpng::TestPixel(x, y);
      v.insert(v.end(), {p.r, p.g, p.b});
      if (bits == 32) v.push_back(p.a);
    }
  return v;
}

class PngRecompTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshImaging(); }

  // The pre-filter setting stays at 6 once "--aggressive" set it, so cases that compare the two
  // settings each start from a fresh state, as a fresh run would.
  void FreshImaging() {
    // Assigning in place keeps references to `imaging` valid. It also drops the options set
    // earlier, so the three below have to be set after it.
    imaging = TImagingState();
    imaging.SetOption(ImagingPNGCompressLevel, 9);
    imaging.SetOption(ImagingPNGLoadAnimated, 1);
    imaging.SetOption(ImagingGifLoadAnimated, 1);
  }

  std::unique_ptr<TStream> Recompress(const std::vector<uint8_t>& data, bool aggressive = false) {
    TMemoryStream st(data);
    st.SetPosition(int64_t(data.size() / 2));  // the converter rewinds by itself
    TConvertContext ctx{console, imaging, aggressive};
    auto out = RecompressImageToPng(st, ctx);
    // The console belongs to the whole test and is not cleared between calls, so text printed by
    // an earlier conversion in the same test fails here as well.
    EXPECT_EQ(console.FOut, "") << "the recompressor prints nothing";
    return out;
  }

  TPng RecompressAndParse(const std::vector<uint8_t>& data, bool aggressive = false) {
    auto out = Recompress(data, aggressive);
    if (!out) {
      ADD_FAILURE() << "no output";
      return {};
    }
    // Kept in the fixture so a test can hand the same bytes to a second decoder. After a
    // conversion without output it still holds the previous file.
    lastBytes = testpng::StreamBytes(*out);
    return ParsePng(lastBytes);
  }

  TImagingState imaging;
  TStringConsole console;
  std::vector<uint8_t> lastBytes;
};

// Unusable input has to be answered with a null stream. An exception would fail the test, and so
// would console text, which Recompress checks on each call.
TEST_F(PngRecompTest, DataThatIsNoLoadableImageGivesNothing) {
  auto png = Fixture("rgb_96dpi_24x12.png");
  png.resize(60);  // signature and header, no image data
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"text", Bytes("[section]\r\nkey=value\r\n")},
      {"wave", Bytes("RIFF\x24\0\0\0WAVEfmt ")},
      {"empty", {}},
      {"truncated PNG", png},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Recompress(data), nullptr);
  }
}

TEST_F(PngRecompTest, TargaBecomesTruecolourWithPaethRowsOrAdaptiveOnesWhenAggressive) {
  for (const int bits : {24, 32}) {
    for (const bool aggressive : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + "-bit, aggressive " + std::to_string(aggressive));
      FreshImaging();
      const TPng png = RecompressAndParse(testpng::MakeTga(64, 48, bits), aggressive);
      EXPECT_EQ(png.Types(), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
      EXPECT_EQ(png.colour, bits == 24 ? 2 : 6);
      EXPECT_EQ(png.depth, 8);
      EXPECT_EQ(png.interlace, 0);
      ASSERT_EQ(png.frames.size(), 1u);
      EXPECT_EQ(png.frames[0].pixels, TgaRgb(64, 48, bits));
      if (!aggressive) {
        // Filter type 4 is Paeth; the list has one entry for each of the 48 rows.
        EXPECT_EQ(png.frames[0].filters, std::vector<int>(48, 4));
      } else {
        const auto& filters = png.frames[0].filters;
        // The helper works out the expected filters from the frame, given 3 or 4 bytes per pixel.
        // The check after it requires at least two different filters, so one fixed filter for all
        // rows cannot pass as adaptive.
        EXPECT_EQ(filters, testpng::AdaptiveFilters(png.frames[0], bits / 8));
        EXPECT_GT(std::set<int>(filters.begin(), filters.end()).size(), 1u);
      }
    }
  }
}

// Appends w * h * bytesPerPixel patterned bytes to a text header. At width 16 and salt 1, byte 20
// is 140 + 13 + 1 = 154. For bit-packed data the caller passes the row length in bytes as `w`: 16
// one-bit pixels make w = 2.
std::vector<uint8_t> Netpbm(const std::string& head, int w, int h, int bytesPerPixel, int salt) {
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int i = 0; i < w * h * bytesPerPixel; ++i) v.push_back(uint8_t((i * 7 + (i / w) * 13 + salt) & 0xFF));
  return v;
}

TEST_F(PngRecompTest, PixelFormatsPngCanHoldAreKeptWithTheirFilterRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    // Samples times sample size, so 16-bit RGB with alpha has 4 * 2 = 8 bytes per pixel. The value
    // matters just where `adaptive` is set; the 1-bit case never uses it.
    int colour, depth, bytesPerPixel;
    bool paethByDefault;  // RGB(A); everything else is unfiltered by default
    bool adaptive;        // 8 bits or more and not indexed
  };
  const std::vector<Case> cases = {
      {"8-bit grey", Netpbm("P5\n16 8\n255\n", 16, 8, 1, 1), 0, 8, 1, false, true},
      {"16-bit grey", Netpbm("P5\n16 8\n65535\n", 16, 8, 2, 2), 0, 16, 2, false, true},
      {"grey with alpha", Netpbm("P7\nWIDTH 16\nHEIGHT 8\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", 16, 8, 2, 3),
       4, 8, 2, false, true},
      {"16-bit RGB with alpha",
       Netpbm("P7\nWIDTH 16\nHEIGHT 8\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 16, 8, 8, 4), 6, 16, 8, true,
       true},
      {"1-bit black and white", Netpbm("P4\n16 8\n", 2, 8, 1, 5), 0, 1, 1, false, false},
  };
  for (const auto& c : cases) {
    for (const bool aggressive : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (aggressive ? ", aggressive" : ""));
      FreshImaging();
      const TPng png = RecompressAndParse(c.data, aggressive);
      EXPECT_EQ(png.Types(), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
      EXPECT_EQ(png.colour, c.colour);
      EXPECT_EQ(png.depth, c.depth);
      ASSERT_EQ(png.frames.size(), 1u);
      const auto& filters = png.frames[0].filters;
      if (aggressive && c.adaptive) {
        EXPECT_EQ(filters, testpng::AdaptiveFilters(png.frames[0], c.bytesPerPixel));
      } else {
        // One entry for each of the 8 rows. Paeth is expected for 16-bit RGB with alpha in default
        // mode; in this branch everything else, including 1-bit data in aggressive mode, has
        // filter 0.
        EXPECT_EQ(filters, std::vector<int>(8, !aggressive && c.paethByDefault ? 4 : 0));
      }
    }
  }
}

TEST_F(PngRecompTest, PaletteImagesKeepTheirPaletteAndAreNeverFiltered) {
  for (const bool aggressive : {false, true}) {
    SCOPED_TRACE(aggressive ? "aggressive" : "default");
    FreshImaging();
    {
      SCOPED_TRACE("opaque BMP palette: no tRNS");
      const TPng png = RecompressAndParse(testpng::MakeBmp8(20, 10), aggressive);
      EXPECT_EQ(png.Types(), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
      EXPECT_EQ(png.colour, 3);
      EXPECT_EQ(png.depth, 8);
      ASSERT_NE(png.Find("PLTE"), nullptr);
      const auto& plte = png.Find("PLTE")->data;
      ASSERT_EQ(plte.size(), 768u);
      // Each entry is red, green, blue. Entry 40 is (40, 24, 215), green being 280 & 0xFF.
      for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(plte[3 * i], i);
        EXPECT_EQ(plte[3 * i + 1], uint8_t(i * 7));
        EXPECT_EQ(plte[3 * i + 2], 255 - i);
      }
      ASSERT_EQ(png.frames.size(), 1u);
      EXPECT_EQ(png.frames[0].filters, std::vector<int>(10, 0));
      // Rows of 8-bit palette images hold one index per byte, so this match together with the
      // palette check shows that entries were neither reordered nor merged.
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(png.frames[0].pixels[y * 20 + x], (x * 11 + y * 3) & 0xFF);
    }
    {
      SCOPED_TRACE("palette with transparent entries: 256-byte tRNS");
      const TPng png = RecompressAndParse(Fixture("palette_trns_20x10.png"), aggressive);
      EXPECT_EQ(png.Types(), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
      EXPECT_EQ(png.colour, 3);
      ASSERT_NE(png.Find("tRNS"), nullptr);
      const auto& trns = png.Find("tRNS")->data;
      ASSERT_EQ(trns.size(), 256u);
      // Multiples of 3 are half transparent. The last entry, 255, is one of them, so the table
      // cannot be cut short behind the last entry that is not opaque.
      for (int i = 0; i < 256; ++i) EXPECT_EQ(trns[i], i % 3 ? 255 : 128);
      ASSERT_EQ(png.Find("PLTE")->data.size(), 768u);
      ASSERT_EQ(png.frames.size(), 1u);
      EXPECT_EQ(png.frames[0].filters, std::vector<int>(10, 0));
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(png.frames[0].pixels[y * 20 + x], (x * 13 + y * 7) & 0xFF);
    }
  }
}

TEST_F(PngRecompTest, AnimatedGifBecomesAnApngWithItsDelaysAndPlayCount) {
  const std::vector<TGifFrame> frames = {{10, 0}, {25, 1}, {std::nullopt, 2}};
  struct Case {
    std::optional<int> loops;
  };
  // The imaging state is not renewed between the three files, so each one is also loaded over what
  // the file before it left behind.
  for (const Case c : {Case{std::nullopt}, Case{0}, Case{3}}) {
    SCOPED_TRACE(c.loops ? "NETSCAPE loop " + std::to_string(*c.loops) : "no loop extension");
    const TPng png = RecompressAndParse(MakeGif(24, 12, frames, c.loops));
    // Whether the frames stay indexed (PLTE) is the loader's choice; FrameRgba reads either.
    auto types = png.Types();
    std::erase_if(types, [](const std::string& t) { return t == "PLTE" || t == "tRNS"; });
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT",
                                               "IEND"}));
    EXPECT_EQ(png.numFrames, 3u);
    // The loader derives the play count; the file carries exactly what it reported.
    const double loops = imaging.Metadata().GetMetaItemForSaving(kMetaAnimationLoops, 0, 0);
    EXPECT_EQ(png.numPlays, uint32_t(loops));
    if (!c.loops) {
      EXPECT_EQ(png.numPlays, 0u);
    }
    ASSERT_EQ(png.fctl.size(), 3u);
    // Fractions of a second: 10 and 25 hundredths become 100/1000 and 250/1000, and the frame
    // without a control extension gets the fallback of 1/3.
    const std::pair<int, int> delays[] = {{100, 1000}, {250, 1000}, {1, 3}};
    for (size_t f = 0; f < 3; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      // fcTL and fdAT chunks draw their numbers from one counter, while the first frame's IDAT has
      // none. That gives fcTL 0, 1, 3 and fdAT 2, 4; for f = 2 the formula yields 2 * 2 - 1 = 3.
      EXPECT_EQ(png.fctl[f].seq, f == 0 ? 0u : uint32_t(2 * f - 1));
      EXPECT_EQ(png.fctl[f].delayNum, delays[f].first);
      EXPECT_EQ(png.fctl[f].delayDen, delays[f].second);
      EXPECT_EQ(png.fctl[f].width, 24u);
      EXPECT_EQ(png.fctl[f].height, 12u);
      EXPECT_EQ(png.fctl[f].x, 0u);
      EXPECT_EQ(png.fctl[f].y, 0u);
      // Dispose 0 and blend 0 on a full-size frame replace the whole picture, so each frame's
      // pixels can be compared on their own, without compositing.
      EXPECT_EQ(png.fctl[f].dispose, 0);
      EXPECT_EQ(png.fctl[f].blend, 0);
      EXPECT_EQ(FrameRgba(png, f), GifFrameRgba(24, 12, int(f)));
    }
    EXPECT_EQ(png.fdatSeq, (std::vector<uint32_t>{2, 4}));
  }
}

TEST_F(PngRecompTest, AnApngKeepsItsPixelsDelaysAndPlayCount) {
  const auto src = Fixture("anim_3f_16x8.png");
  const TPng png = RecompressAndParse(src);
  EXPECT_EQ(png.numFrames, 3u);
  EXPECT_EQ(png.numPlays, 2u);
  ASSERT_EQ(png.fctl.size(), 3u);
  const int delays[] = {100, 250, 40};
  for (size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(png.fctl[f].delayNum, delays[f]);
    EXPECT_EQ(png.fctl[f].delayDen, 1000);
  }
  const TPng orig = ParsePng(src);  // Pillow wrote it: 8-bit RGBA frames
  ASSERT_EQ(orig.frames.size(), 3u);
  for (size_t f = 0; f < 3; ++f) EXPECT_EQ(FrameRgba(png, f), FrameRgba(orig, f)) << "frame " << f;

  // A second decoder that does not depend on ParsePng. Where Pillow is not installed, the checks
  // above stand alone.
  if (testpng::HavePillow()) {
    const auto dec = testpng::DecodeWithPillow(lastBytes);
    ASSERT_TRUE(dec.Ok);
    EXPECT_EQ(dec.Frames, 3);
    ASSERT_EQ(dec.Frame.size(), 3u);
    EXPECT_EQ(dec.Loop, 2);
    for (size_t f = 0; f < 3; ++f) {
      // Pillow gives durations in milliseconds, so a delay of 250/1000 s reads as 250.
      EXPECT_DOUBLE_EQ(dec.Frame[f].Duration, delays[f]);
      EXPECT_EQ(dec.Frame[f].Rgba, FrameRgba(orig, f));
    }
  }
}

TEST_F(PngRecompTest, MipMapLevelsBecomeShrinkingFrames) {
  auto out = Recompress(Fixture("mip_rgba_32x16.dds"));
  ASSERT_NE(out, nullptr);
  const TPng png = ParsePng(testpng::StreamBytes(*out));
  EXPECT_EQ(png.width, 32u);
  EXPECT_EQ(png.height, 16u);
  EXPECT_EQ(png.numFrames, 4u);
  ASSERT_EQ(png.fctl.size(), 4u);
  // Each level halves both sides: 32x16, 16x8, 8x4, 4x2, placed at the top left corner. A DDS file
  // carries no timing, so the frames get the fallback delay of 1/3 second.
  for (size_t f = 0; f < 4; ++f) {
    SCOPED_TRACE("level " + std::to_string(f));
    EXPECT_EQ(png.fctl[f].width, 32u >> f);
    EXPECT_EQ(png.fctl[f].height, 16u >> f);
    EXPECT_EQ(png.fctl[f].x, 0u);
    EXPECT_EQ(png.fctl[f].y, 0u);
    EXPECT_EQ(png.fctl[f].delayNum, 1);
    EXPECT_EQ(png.fctl[f].delayDen, 3);
  }
}

TEST_F(PngRecompTest, PhysicalResolutionIsCarriedOverAndForgottenByTheNextImage) {
  const TPng withRes = RecompressAndParse(Fixture("rgb_96dpi_24x12.png"));
  EXPECT_EQ(withRes.Types(), (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));
  ASSERT_NE(withRes.Find("pHYs"), nullptr);
  const auto& phys = withRes.Find("pHYs")->data;
  ASSERT_EQ(phys.size(), 9u);
  // 96 pixels per inch divided by 0.0254 m is 3779.5, rounded to 3780 pixels per metre. The unit
  // byte 1 checked below stands for the metre.
  EXPECT_EQ(testpng::BE32(&phys[0]), 3780u);
  EXPECT_EQ(testpng::BE32(&phys[4]), 3780u);
  EXPECT_EQ(phys[8], 1);

  // Runs on the same imaging state, with no FreshImaging in between: a resolution still held there
  // would show up as a pHYs chunk in this file.
  const TPng next = RecompressAndParse(testpng::MakeTga(8, 8, 24));
  EXPECT_EQ(next.Find("pHYs"), nullptr);
}

// The package side of the two orders below.
std::vector<uint8_t> SmallPackage(int wait, bool back) {
  const std::string desc = "resource=fire\r\nframewidth=4\r\nframeheight=4\r\nframecount=3\r\nwaitcount=" +
                           std::to_string(wait) + "\r\nbackanimation=" + (back ? "1" : "0") + "\r\n";
  // Twelve by four pixels hold the three 4x4 frames that the description announces.
  const auto sheet = testpng::MakeTga(12, 4, 32);
  return BuildKvwad({KvwadSection("TEXT"), KvwadEntry("ANIM", desc), KvwadSection("TEXTURES"),
                     KvwadEntry("FIRE", std::string(sheet.begin(), sheet.end()))});
}

TEST_F(PngRecompTest, NoMetadataLeaksBetweenAnimatedTexturesAndRecompressedImages) {
  // Refers to the fixture's console and imaging state, the same ones Recompress uses, so both
  // converters work on shared metadata.
  TConvertContext ctx{console, imaging, false};
  const auto gifNoTiming = MakeGif(8, 8, {{std::nullopt, 0}, {std::nullopt, 1}, {std::nullopt, 2}}, std::nullopt);
  {
    SCOPED_TRACE("animated texture, then a GIF without delays or loop count");
    TMemoryStream wad(SmallPackage(7, true));
    ASSERT_NE(ConvertAnimTexture(wad, "a.wad", ctx), nullptr);
    // The GIF brings neither delays nor a loop count, so it must fall back to 0 plays and 1/3
    // second instead of taking the texture's timing.
    const TPng png = RecompressAndParse(gifNoTiming);
    EXPECT_EQ(png.numPlays, 0u);
    for (const auto& f : png.fctl) {
      EXPECT_EQ(f.delayNum, 1);
      EXPECT_EQ(f.delayDen, 3);
    }
  }
  {
    SCOPED_TRACE("an APNG with delays and a play count, then an animated texture");
    // This file has delays of 100, 250 and 40 and a play count of 2. None of them may reach the
    // texture, whose waitcount of 2 gives 56 for each frame.
    ASSERT_NE(Recompress(Fixture("anim_3f_16x8.png")), nullptr);
    TMemoryStream wad(SmallPackage(2, false));
    auto out = ConvertAnimTexture(wad, "b.wad", ctx);
    ASSERT_NE(out, nullptr);
    const TPng png = ParsePng(testpng::StreamBytes(*out));
    EXPECT_EQ(png.numPlays, 0u);
    ASSERT_EQ(png.fctl.size(), 3u);
    for (const auto& f : png.fctl) EXPECT_EQ(f.delayNum, 56);
  }
}

}  // namespace
}  // namespace pakmill
