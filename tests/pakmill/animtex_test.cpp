/*
 * Runs ConvertAnimTexture on packages built in memory and compares the PNG it returns, or the line
 * it prints, with expected values worked out here. Small helpers write the description text and
 * wrap it with a generated sheet, and the expected pixels are recomputed from the sheet's own
 * generator, not taken from a stored picture. The fixture converts, parses the result and keeps
 * its raw bytes for tests that decode them a second way. Its console and imaging state last for a
 * whole test, so output and options left by one conversion are still there for the next one in
 * that test.
 */
#include "pakmill/animtex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builders.h"
#include "shared/e_log.h"
#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "support/png_inspect.h"
#include "sfs/sfs.h"
#include "shared/errors.h"

namespace pakmill {
namespace {

using testpng::ParsePng;
using testpng::TPng;

// Joins the lines with CR LF after each one, the last included. The line ends matter: a
// description with bare LF is read as one single line, as one of the rejected cases shows.
std::string Desc(std::initializer_list<std::string_view> lines) {
  std::string s;
  for (auto l : lines) {
    s.append(l);
    s.append("\r\n");
  }
  return s;
}

// The resource is fixed as "fire", so the sheet passed to Package must go by that name, in any
// case, to be found.
std::string StdDesc(int fw, int fh, int count, int wait, bool back = false) {
  return Desc({"resource=fire", "framewidth=" + std::to_string(fw), "frameheight=" + std::to_string(fh),
               "framecount=" + std::to_string(count), "waitcount=" + std::to_string(wait),
               std::string("backanimation=") + (back ? "1" : "0")});
}

// A KVWAD package: TEXT/ANIM with `desc`, and TEXTURES/<sheetName> with `sheet` (omitted when
// the name is empty).
std::vector<uint8_t> Package(std::string_view desc, const std::string& sheetName, const std::vector<uint8_t>& sheet) {
  // The order of the records matters: an entry belongs to the section record before it, which is
  // how ANIM becomes TEXT/ANIM.
  std::vector<TKvwadRecord> r;
  r.push_back(KvwadSection("TEXT"));
  r.push_back(KvwadEntry("ANIM", desc));
  r.push_back(KvwadSection("TEXTURES"));
  if (!sheetName.empty()) r.push_back(KvwadEntry(sheetName, sheet));
  return BuildKvwad(r);
}

// What frame f must hold, in PNG sample order R, G, B, A: the sheet's pixel where the frame
// rectangle lies on the sheet (sheet made by MakeTga with `bits`), transparent black elsewhere.
std::vector<uint8_t> ExpectedFrame(int f, int fw, int fh, int sheetW, int sheetH, int bits, int salt = 0) {
  std::vector<uint8_t> v;
  v.reserve(size_t(fw) * fh * 4);
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) {
      // Frames lie side by side in one row, so frame f begins at column f * fw: with frames 64
      // wide, x = 3 of frame 1 is column 67 of the sheet.
      const int sx = f * fw + x;
      // A frame may lie partly on the sheet. With a sheet 100 wide and frames 64 wide, frame 1 has
      // pixels for x = 0 to 35 and is transparent from 36 on.
      if (sx < sheetW && y < sheetH) {
        const auto p = testpng::TestPixel(sx, y, salt);
        // A sheet without an alpha channel counts as fully opaque, so alpha is 255 unless it was
        // made with 32 bits.
        v.insert(v.end(), {p.r, p.g, p.b, bits == 32 ? p.a : uint8_t(255)});
      } else {
        v.insert(v.end(), {0, 0, 0, 0});
      }
    }
  return v;
}

// Says how many bytes it has but delivers only half of them.
class THalfStream final : public TStream {
 public:
  explicit THalfStream(std::vector<uint8_t> d) : FData(std::move(d)) {}
  int64_t Read(void* buf, int64_t count) override {
    // The limit is half the data, rounded down. A position already past it would give a negative
    // count, which is raised to 0 so that the read reports the end of the data.
    const int64_t avail = std::max<int64_t>(0, int64_t(FData.size() / 2) - FPos);
    const int64_t n = std::min(count, avail);
    if (n > 0) std::memcpy(buf, FData.data() + FPos, size_t(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Seeking from the end uses the full size, so a caller that finds the length by seeking is
    // told more than Read will deliver.
    FPos = offset + (origin == TSeekOrigin::Current ? FPos : origin == TSeekOrigin::End ? int64_t(FData.size()) : 0);
    return FPos;
  }

 private:
  std::vector<uint8_t> FData;
  int64_t FPos = 0;
};

class AnimTexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the driver sets them at start.
    imaging.SetOption(ImagingPNGCompressLevel, 9);
    imaging.SetOption(ImagingPNGLoadAnimated, 1);
    imaging.SetOption(ImagingGifLoadAnimated, 1);
  }

  // Converts a package held in memory and returns the output stream, or null if the package was
  // rejected. Exceptions pass through to the test.
  std::unique_ptr<TStream> Convert(const std::vector<uint8_t>& wad, bool aggressive = false,
                                   std::string_view name = "fire.wad") {
    TMemoryStream st(wad);
    TConvertContext ctx{console, imaging, aggressive};
    auto out = ConvertAnimTexture(st, name, ctx);
    // The position is checked for accepted packages only; after a rejection nothing is demanded of
    // it.
    if (out) {
      EXPECT_EQ(st.Position(), int64_t(wad.size())) << "the input is left at its end";
    }
    return out;
  }

  // For tests that expect success. If there is no output it records a failure and returns an empty
  // TPng, and the test goes on, so callers assert the number of frames before they index into
  // them.
  TPng ConvertAndParse(const std::vector<uint8_t>& wad, bool aggressive = false) {
    auto out = Convert(wad, aggressive);
    if (!out) {
      ADD_FAILURE() << "no output; console: " << console.FOut;
      return {};
    }
    // The console is not cleared here, so text left by an earlier conversion in the same test
    // would fail this check too.
    EXPECT_EQ(console.FOut, "") << "nothing is printed for an accepted package";
    const auto bytes = testpng::StreamBytes(*out);
    lastBytes = bytes;
    return ParsePng(bytes);
  }

  TImagingState imaging;
  TStringConsole console;
  // The raw output of the latest successful ConvertAndParse; the next one overwrites it. Calling
  // Convert or ConvertAnimTexture directly leaves it alone.
  std::vector<uint8_t> lastBytes;
};

TEST_F(AnimTexTest, FourFramesBecomeAnApngWithTheDescribedChunks) {
  const auto sheet = testpng::MakeTga(256, 64, 32);
  const TPng png = ConvertAndParse(Package(StdDesc(64, 64, 4, 5), "FIRE", sheet));

  // The first frame's pixels are in the ordinary IDAT, so a decoder without animation support
  // still shows a picture; the later frames use fdAT. Each frame has its own fcTL before its data.
  EXPECT_EQ(png.Types(), (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT",
                                                   "fcTL", "fdAT", "IEND"}));
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 64u);
  EXPECT_EQ(png.depth, 8);
  EXPECT_EQ(png.colour, 6);
  EXPECT_EQ(png.compression, 0);
  EXPECT_EQ(png.filterMethod, 0);
  EXPECT_EQ(png.interlace, 0);
  EXPECT_EQ(png.numFrames, 4u);
  EXPECT_EQ(png.numPlays, 0u) << "loops for ever without backanimation";
  ASSERT_EQ(png.fctl.size(), 4u);
  for (size_t f = 0; f < 4; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const auto& c = png.fctl[f];
    // fcTL and fdAT chunks share one run of sequence numbers, while IDAT has none. The fcTL of
    // frames 0 to 3 are therefore 0, 1, 3 and 5, and the fdAT between them 2, 4 and 6.
    EXPECT_EQ(c.seq, f == 0 ? 0u : uint32_t(2 * f - 1));
    EXPECT_EQ(c.width, 64u);
    EXPECT_EQ(c.height, 64u);
    EXPECT_EQ(c.x, 0u);
    EXPECT_EQ(c.y, 0u);
    // A waitcount of 5 times 28 milliseconds is 140, given as a fraction of 1000.
    EXPECT_EQ(c.delayNum, 140);
    EXPECT_EQ(c.delayDen, 1000);
    EXPECT_EQ(c.dispose, 0);
    EXPECT_EQ(c.blend, 0);
  }
  EXPECT_EQ(png.fdatSeq, (std::vector<uint32_t>{2, 4, 6}));
  ASSERT_EQ(png.frames.size(), 4u);
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    // Filter type 4 is Paeth, expected once for each of the 64 rows.
    EXPECT_EQ(png.frames[f].filters, std::vector<int>(64, 4)) << "Paeth on every row by default";
    EXPECT_EQ(png.frames[f].pixels, ExpectedFrame(f, 64, 64, 256, 64, 32));
  }
}

TEST_F(AnimTexTest, PillowDecodesTheSameFramesDelaysAndPlayCount) {
  if (!testpng::HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with Pillow is not available";
  // Five frames of 48 need 240 columns, but the sheet has 200: the last frame starts at column 192
  // and has only 8 columns of picture. The sheet's bottom 10 rows lie below the frames and are not
  // used.
  const auto sheet = testpng::MakeTga(200, 50, 32, 7);
  ASSERT_TRUE(ConvertAndParse(Package(StdDesc(48, 40, 5, 3, true), "FIRE", sheet)).numFrames);
  const auto dec = testpng::DecodeWithPillow(lastBytes);
  ASSERT_TRUE(dec.Ok);
  EXPECT_EQ(dec.Frames, 5);
  ASSERT_EQ(dec.Frame.size(), 5u);
  // Back animation was switched on in the description, which gives a play count of 1.
  EXPECT_EQ(dec.Loop, 1);
  for (int f = 0; f < 5; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(dec.Frame[f].Width, 48);
    EXPECT_EQ(dec.Frame[f].Height, 40);
    // The waitcount of 3 times 28 milliseconds.
    EXPECT_DOUBLE_EQ(dec.Frame[f].Duration, 84);
    EXPECT_EQ(dec.Frame[f].Rgba, ExpectedFrame(f, 48, 40, 200, 50, 32, 7));
  }
}

TEST_F(AnimTexTest, BackAnimationChangesOnlyThePlayCount) {
  const auto sheet = testpng::MakeTga(256, 64, 32);
  const TPng loop = ConvertAndParse(Package(StdDesc(64, 64, 4, 5, false), "FIRE", sheet));
  const TPng once = ConvertAndParse(Package(StdDesc(64, 64, 4, 5, true), "FIRE", sheet));
  EXPECT_EQ(once.numPlays, 1u);
  EXPECT_EQ(once.numFrames, 4u);
  ASSERT_EQ(once.frames.size(), loop.frames.size());
  // The pixels are compared and not the file bytes, which differ at least in the play count.
  for (size_t f = 0; f < once.frames.size(); ++f) EXPECT_EQ(once.frames[f].pixels, loop.frames[f].pixels);
}

TEST_F(AnimTexTest, OneFrameIsAPlainPng) {
  const auto sheet = testpng::MakeTga(40, 30, 32);
  const TPng png = ConvertAndParse(Package(StdDesc(32, 30, 1, 9, true), "FIRE", sheet));
  // With a single frame no animation chunks are written, so the waitcount of 9 and the back
  // animation leave no trace in the output.
  EXPECT_EQ(png.Types(), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  ASSERT_EQ(png.frames.size(), 1u);
  EXPECT_EQ(png.frames[0].pixels, ExpectedFrame(0, 32, 30, 40, 30, 32));
}

TEST_F(AnimTexTest, FramesOutsideTheSheetAreTransparentBlackAndOnlyTheTopRowIsUsed) {
  struct Case {
    int sheetW, sheetH;
  };
  // In turn: frames 2 and 3 wholly off the sheet; rows 40 to 63 missing from all frames; a second
  // row of 64 lines that must be ignored; frame 1 cut at its column 36; and a single pixel in the
  // corner of frame 0.
  for (const Case c : {Case{128, 64}, Case{256, 40}, Case{256, 128}, Case{100, 64}, Case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.sheetW) + "x" + std::to_string(c.sheetH));
    const auto sheet = testpng::MakeTga(c.sheetW, c.sheetH, 32);
    const TPng png = ConvertAndParse(Package(StdDesc(64, 64, 4, 1), "FIRE", sheet));
    ASSERT_EQ(png.frames.size(), 4u);
    for (int f = 0; f < 4; ++f) EXPECT_EQ(png.frames[f].pixels, ExpectedFrame(f, 64, 64, c.sheetW, c.sheetH, 32));
  }
}

TEST_F(AnimTexTest, SheetsWithoutAlphaOrWithAPaletteBecomeOpaqueRgba) {
  {
    SCOPED_TRACE("24-bit Targa");
    const TPng png = ConvertAndParse(Package(StdDesc(16, 16, 2, 1), "FIRE", testpng::MakeTga(32, 16, 24)));
    ASSERT_EQ(png.frames.size(), 2u);
    for (int f = 0; f < 2; ++f) EXPECT_EQ(png.frames[f].pixels, ExpectedFrame(f, 16, 16, 32, 16, 24));
  }
  {
    SCOPED_TRACE("8-bit greyscale PGM");
    const TPng png = ConvertAndParse(Package(StdDesc(8, 4, 2, 1), "FIRE", testpng::MakePgm(16, 4)));
    ASSERT_EQ(png.frames.size(), 2u);
    for (int f = 0; f < 2; ++f) {
      std::vector<uint8_t> want;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
          // The grey value at the sheet's column f * 8 + x, kept to one byte. For frame 1, x = 0,
          // y = 1 it is 8 * 9 + 5 = 77, repeated in red, green and blue.
          const uint8_t g = uint8_t(((f * 8 + x) * 9 + y * 5) & 0xFF);
          want.insert(want.end(), {g, g, g, 255});
        }
      EXPECT_EQ(png.frames[f].pixels, want);
    }
  }
  {
    SCOPED_TRACE("8-bit palette BMP");
    const TPng png = ConvertAndParse(Package(StdDesc(8, 4, 2, 1), "FIRE", testpng::MakeBmp8(16, 4)));
    // Without the smallest-encoding setting, even a palette sheet is written as colour type 6,
    // RGBA.
    EXPECT_EQ(png.colour, 6);
    ASSERT_EQ(png.frames.size(), 2u);
    for (int f = 0; f < 2; ++f) {
      std::vector<uint8_t> want;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
          const int i = ((f * 8 + x) * 11 + y * 3) & 0xFF;  // MakeBmp8's index and palette
          // Each channel wraps to one byte. For frame 1, x = 2, y = 1 the index is 10 * 11 + 3 =
          // 113, giving red 113, green 791 - 768 = 23 and blue 142.
          want.insert(want.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(255 - i), 255});
        }
      EXPECT_EQ(png.frames[f].pixels, want);
    }
  }
}

TEST_F(AnimTexTest, UnderBestAPaletteSheetStaysAPaletteApngOfTheSameFrames) {
  // 14 frames of 32 x 32 cut from a palette sheet: the reference writes them as RGBA, the
  // smallest encoding as a palette APNG, no larger, decoding to the same pixels.
  std::vector<uint8_t> sheet = testpng::MakeBmp8(14 * 32, 32);
  uint32_t seed = 1;
  // Starts after the 14-byte file header, the 40-byte info header and 256 palette entries of 4
  // bytes. Rows are 448 bytes, a multiple of 4, so there is no padding between them.
  for (size_t i = 14 + 40 + 256 * 4; i < sheet.size(); ++i) {  // pixel art of 40 colours
    // A generator with a fixed seed gives the same sheet on each run; the unsigned arithmetic
    // wraps by definition. The next line takes the bits from 16 up, as the low bits of such a
    // generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    sheet[i] = static_cast<uint8_t>((seed >> 16) % 40);
  }
  const auto package = Package(StdDesc(32, 32, 14, 2), "FIRE", sheet);
  const TPng reference = ConvertAndParse(package);
  const size_t referenceSize = lastBytes.size();
  // The fourth value asks for the smallest encoding. Convert has no parameter for it, so the
  // converter is called directly, which also keeps the reference output in lastBytes for the
  // comparison below.
  TConvertContext ctx{console, imaging, false, true};
  TMemoryStream st(package);
  const auto out = ConvertAnimTexture(st, "fire.wad", ctx);
  ASSERT_TRUE(out);
  const auto bytes = testpng::StreamBytes(*out);
  const TPng best = ParsePng(bytes);
  EXPECT_EQ(reference.colour, 6);
  EXPECT_EQ(best.colour, 3);
  EXPECT_LT(bytes.size(), referenceSize);
  ASSERT_EQ(best.frames.size(), 14u);
  std::vector<TImageData> a, b;
  // Decoding uses a state of its own, so that it neither depends on the fixture's options nor
  // changes them. Animated loading is switched on to get all the frames and not just the first.
  TImagingState decoder;
  decoder.SetOption(ImagingPNGLoadAnimated, 1);
  ASSERT_TRUE(LoadMultiImageFromMemory(lastBytes, a, decoder));
  ASSERT_TRUE(LoadMultiImageFromMemory(bytes, b, decoder));
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // One file holds RGBA and the other palette indices, so both are brought to the same 32-bit
    // format before their bytes are compared.
    ASSERT_TRUE(ConvertImage(a[i], ifA8R8G8B8));
    ASSERT_TRUE(ConvertImage(b[i], ifA8R8G8B8));
    EXPECT_EQ(a[i].Bits, b[i].Bits) << "frame " << i;
  }
}

TEST_F(AnimTexTest, DelayIsWaitcountTimes28MillisecondsInSixteenBits) {
  struct Case {
    int wait;
    uint16_t num;
  };
  // A negative waitcount gives 0 and does not wrap. 2340 * 28 = 65520 still fits in 16 bits, while
  // 2341 * 28 = 65548 keeps only its remainder, 12. The largest int is multiplied in 64 bits here,
  // as the product would overflow an int.
  for (const Case c : {Case{-3, 0}, Case{0, 0}, Case{1, 28}, Case{2340, 65520}, Case{2341, 12},
                       Case{2147483647, uint16_t((2147483647LL * 28) % 65536)}}) {
    SCOPED_TRACE("waitcount=" + std::to_string(c.wait));
    const TPng png = ConvertAndParse(Package(StdDesc(4, 4, 2, c.wait), "FIRE", testpng::MakeTga(8, 4, 32)));
    ASSERT_EQ(png.fctl.size(), 2u);
    for (const auto& f : png.fctl) {
      EXPECT_EQ(f.delayNum, c.num);
      EXPECT_EQ(f.delayDen, 1000);
    }
  }
}

TEST_F(AnimTexTest, AggressiveChoosesTheCheapestFilterPerRow) {
  const auto sheet = testpng::MakeTga(128, 64, 32);
  const TPng png = ConvertAndParse(Package(StdDesc(64, 64, 2, 1), "FIRE", sheet), true);
  ASSERT_EQ(png.frames.size(), 2u);
  // The option is changed in the imaging state itself, so later conversions with the same state
  // use it even when they are not aggressive.
  EXPECT_EQ(imaging.GetOption(ImagingPNGPreFilter), 6) << "the setting stays for the rest of the run";
  std::set<int> seen;
  for (const auto& fr : png.frames) {
    EXPECT_EQ(fr.filters, testpng::AdaptiveFilters(fr, 4)) << "the cheapest type per row, the lower one on a tie";
    seen.insert(fr.filters.begin(), fr.filters.end());
  }
  // Guards against a sheet for which one type is cheapest everywhere, where the check above would
  // say little about the choice.
  EXPECT_GT(seen.size(), 1u) << "the types vary by row";
}

TEST_F(AnimTexTest, ResourceIsFoundByNameIgnoringCaseAndExtension) {
  // Both names have an extension and they differ, as does the case: "fire.png" must find
  // "Fire.tga". The description also leaves out waitcount and backanimation, which are therefore
  // optional.
  const std::string desc = Desc({"resource=fire.png", "framewidth=8", "frameheight=8", "framecount=2"});
  const TPng png = ConvertAndParse(Package(desc, "Fire.tga", testpng::MakeTga(16, 8, 32)));
  ASSERT_EQ(png.frames.size(), 2u);
  EXPECT_EQ(png.frames[1].pixels, ExpectedFrame(1, 8, 8, 16, 8, 32));
}

TEST_F(AnimTexTest, ZipPackagesWorkTheSameWay) {
  const std::string desc = StdDesc(8, 8, 2, 2);
  const auto sheet = testpng::MakeTga(16, 8, 32);
  // The entry names are in lower case with extensions, unlike the KVWAD ones, and one entry is
  // compressed while the other is stored.
  const auto zip = BuildZip({ZipDeflated("text/anim.txt", desc),
                             ZipStored("textures/fire.tga", std::string(sheet.begin(), sheet.end()))});
  const TPng png = ConvertAndParse(zip);
  EXPECT_EQ(png.numFrames, 2u);
}

// One rejected package and the exact text expected on the console. An empty `warning` means that
// the log is not checked.
struct RejectCase {
  const char* what;
  std::vector<uint8_t> wad;
  std::string line;  // what is printed, line break included
  std::string warning = {};  // the start of the reader's warning logged before, if any
};

TEST_F(AnimTexTest, RejectedPackagesPrintOneLineAndReturnNothing) {
  const auto tga = testpng::MakeTga(64, 64, 32);
  // With no CR LF in it, the whole text becomes the value of "resource". The resource therefore
  // counts as present, while width and height are missing and read as 0.
  const std::string lfOnly = "resource=fire\nframewidth=64\nframeheight=64\nframecount=1\n";
  const std::string longName(300, 'x');
  // The cases also fix the order of the checks: resource, dimensions, frame count, then the sheet.
  // A package with several faults reports the first of these, so height 16384 with 0 frames
  // complains of the dimensions. In the long-name case "TEXTURES/" takes 9 of the 255 bytes,
  // leaving 246 of the 300 letters.
  const std::vector<RejectCase> cases = {
      {"an ordinary nested archive", BuildKvwad({KvwadEntry("MAP01", "data")}),
       "Animated texture file \"fire.wad\" has invalid INI\n", "KVWAD: file [TEXT/ANIM] not found in [ -- memwad "},
      {"not an archive", Bytes("just some text, no archive"), "Animated texture file \"fire.wad\" has invalid INI\n"},
      {"an empty entry", {}, "Animated texture file \"fire.wad\" has invalid INI\n", "TWADFile.ReadMemory: EMPTY SUBWAD!"},
      {"ANIM at the top level", BuildKvwad({KvwadEntry("ANIM", StdDesc(64, 64, 1, 0))}),
       "Animated texture file \"fire.wad\" has invalid INI\n"},
      {"no resource", Package(Desc({"framewidth=64", "frameheight=64", "framecount=1"}), "FIRE", tga),
       "Animated texture WAD file \"fire.wad\" has no \"resource\"\n"},
      {"empty resource", Package(Desc({"resource=", "framewidth=64"}), "FIRE", tga),
       "Animated texture WAD file \"fire.wad\" has no \"resource\"\n"},
      {"keys under a section", Package(Desc({"[anim]", "resource=fire"}), "FIRE", tga),
       "Animated texture WAD file \"fire.wad\" has no \"resource\"\n"},
      {"LF line ends make one line", Package(lfOnly, "FIRE", tga), "invalid animation dimensions: 0x0\n"},
      {"width 16384", Package(StdDesc(16384, 64, 1, 0), "FIRE", tga), "invalid animation dimensions: 16384x64\n"},
      {"width 0", Package(StdDesc(0, 64, 1, 0), "FIRE", tga), "invalid animation dimensions: 0x64\n"},
      {"negative height", Package(StdDesc(64, -5, 1, 0), "FIRE", tga), "invalid animation dimensions: 64x-5\n"},
      {"dimensions before count", Package(StdDesc(64, 16384, 0, 0), "FIRE", tga),
       "invalid animation dimensions: 64x16384\n"},
      {"1025 frames", Package(StdDesc(64, 64, 1025, 0), "FIRE", tga), "invalid frame count: 1025\n"},
      {"no frames", Package(StdDesc(64, 64, 0, 0), "FIRE", tga), "invalid frame count: 0\n"},
      {"no sheet", Package(StdDesc(64, 64, 1, 0), "", tga),
       "Animated texture WAD file \"fire.wad\" has no texture \"TEXTURES/fire\"\n",
       "KVWAD: file [TEXTURES/fire] not found in [ -- memwad "},
      {"sheet under another name", Package(StdDesc(64, 64, 1, 0), "WATER", tga),
       "Animated texture WAD file \"fire.wad\" has no texture \"TEXTURES/fire\"\n"},
      {"look-up name cut to 255 bytes",
       Package(Desc({"resource=" + longName, "framewidth=4", "frameheight=4", "framecount=1"}), "FIRE", tga),
       "Animated texture WAD file \"fire.wad\" has no texture \"TEXTURES/" + std::string(255 - 9, 'x') + "\"\n"},
      {"sheet not an image", Package(StdDesc(64, 64, 1, 0), "FIRE", Bytes("no image at all")),
       "Animated texture file \"fire.wad\" has invalid texture image\n"},
  };
  std::vector<std::string> log;
  // The observer holds a reference to the local `log`, so it has to be removed before this test
  // returns.
  SetLogObserverForTesting([&](std::string_view text, TMsgType) { log.emplace_back(text); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Console and log collect text across conversions, so both are emptied to judge each case by
    // its own output.
    console.FOut.clear();
    log.clear();
    EXPECT_EQ(Convert(c.wad), nullptr);
    EXPECT_EQ(console.FOut, c.line);
    if (!c.warning.empty()) {
      // Only the beginning is compared, and other log lines may come before or after it.
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(c.warning); }))
          << "expected the warning " << c.warning;
    }
  }
  // The loop uses EXPECT and not ASSERT, so a failed case does not return early and skip this.
  SetLogObserverForTesting({});
}

TEST_F(AnimTexTest, DamagedPackagesAreRejectedOrRaiseButNeverCrashOrLeakTheVolume) {
  const auto whole = Package(StdDesc(8, 8, 2, 1), "FIRE", testpng::MakeTga(16, 8, 32));
  auto flipped = whole;  // one byte changed at the cut
  for (size_t cut = 0; cut < whole.size(); cut += 3) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::vector<uint8_t> damaged(whole.begin(), whole.begin() + cut);
    // The same XOR at the end of the loop body restores the byte, so `flipped` differs from the
    // whole package in exactly one byte at a time.
    if (cut < flipped.size()) flipped[cut] ^= 0x5A;
    for (const auto* wad : {&damaged, &flipped}) {
      console.FOut.clear();
      // Three outcomes are accepted: an output with nothing printed, no output with exactly one
      // line, or an EPakmillError. A changed byte may well lie in the sheet's pixels, where the
      // package remains valid.
      try {
        auto out = Convert(*wad);
        if (out) {
          EXPECT_EQ(console.FOut, "");
        } else {
          EXPECT_EQ(std::count(console.FOut.begin(), console.FOut.end(), '\n'), 1) << console.FOut;
        }
      } catch (const EPakmillError&) {
        // a read failure passes
      }
    }
    if (cut < flipped.size()) flipped[cut] ^= 0x5A;
  }
}

TEST_F(AnimTexTest, AFrameSetBeyondTheMemoryBudgetFailsCleanlyBeforeAllocating) {
  // 1024 frames of 16383 x 16383 would need about 1 TiB.
  const auto wad = Package(StdDesc(16383, 16383, 1024, 0), "FIRE", testpng::MakeTga(64, 64, 32));
  TMemoryStream st(wad);
  TConvertContext ctx{console, imaging, false};
  EXPECT_THROW(ConvertAnimTexture(st, "huge.wad", ctx), EMemoryBudgetError);
  EXPECT_EQ(console.FOut, "");
}

// Claims a size far beyond the memory budget; reading it is a test failure.
class THugeStream final : public TStream {
 public:
  int64_t Read(void*, int64_t) override {
    ADD_FAILURE() << "the archive was read although it cannot be held";
    return 0;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Seeking to the end reports kSize although no data exists, so the size can be asked for
    // without a read.
    FPos = offset + (origin == TSeekOrigin::Current ? FPos : origin == TSeekOrigin::End ? kSize : 0);
    return FPos;
  }
  static constexpr int64_t kSize = int64_t(1) << 44;  // 16 TiB

 private:
  int64_t FPos = 0;
};

TEST_F(AnimTexTest, ANestedArchiveBeyondTheMemoryBudgetIsRefusedBeforeItIsRead) {
  THugeStream st;
  TConvertContext ctx{console, imaging, false};
  // The budget has to be checked on the reported size alone, since any call to Read records a
  // failure.
  EXPECT_THROW(ConvertAnimTexture(st, "huge.wad", ctx), EMemoryBudgetError);
  EXPECT_EQ(console.FOut, "");
}

TEST_F(AnimTexTest, AShortReadPassesAndReleasesEverything) {
  THalfStream st(Package(StdDesc(8, 8, 1, 0), "FIRE", testpng::MakeTga(8, 8, 32)));
  TConvertContext ctx{console, imaging, false};
  try {
    ConvertAnimTexture(st, "short.wad", ctx);
    // Reached only if the short read went unnoticed; an exception of another type is not caught
    // and fails the test as well.
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), kMsgStreamRead);
  }
}

TEST_F(AnimTexTest, ConversionsDoNotInfluenceEachOtherAndSheetMetadataNeverReachesTheOutput) {
  // A sheet that carries its own resolution (and so reports it when loaded).
  imaging.Metadata().ClearMetaItemsForSaving();
  // The items go into the fixture's own imaging state, which the conversions below use too, and
  // the test does not clear them in between.
  imaging.Metadata().SetMetaItemForSaving(kMetaPhysicalResX, 3780);
  imaging.Metadata().SetMetaItemForSaving(kMetaPhysicalResY, 3780);
  std::vector<TImageData> src(1);
  ASSERT_TRUE(NewImage(16, 8, ifA8R8G8B8, src[0]));
  TMemoryStream sheetPng;
  ASSERT_TRUE(SaveMultiImageToStream("png", sheetPng, src, imaging));
  // Without this, finding no pHYs in the output would prove nothing.
  ASSERT_NE(ParsePng(sheetPng.Data()).Find("pHYs"), nullptr) << "the sheet must carry pHYs for this test";

  const TPng first = ConvertAndParse(Package(StdDesc(8, 8, 2, 10, true), "FIRE", sheetPng.Data()));
  EXPECT_EQ(first.Find("pHYs"), nullptr);
  EXPECT_EQ(first.numPlays, 1u);
  // Frame size, frame count, waitcount and play count all differ from the first conversion, so a
  // value carried over would show. The delay must be 2 * 28 = 56.
  const TPng second = ConvertAndParse(Package(StdDesc(4, 4, 3, 2, false), "FIRE", testpng::MakeTga(12, 4, 32)));
  EXPECT_EQ(second.numPlays, 0u);
  EXPECT_EQ(second.numFrames, 3u);
  for (const auto& f : second.fctl) EXPECT_EQ(f.delayNum, 56);
  EXPECT_EQ(second.Find("pHYs"), nullptr);
}

}  // namespace
}  // namespace pakmill
