// The XPM loader against files written by netpbm and ImageMagick (decoded by xpmtoppm), and a
// hand-written one whose reference comes from the X colour database.
#include <string>

#include "imaging/loader_fixtures.h"
#include "imaging/x11colors.h"

namespace pakmill::imaging {
namespace {

using testing::CheckFixture;
using testing::LoadWith;
using testing::TFixtureCase;

class XpmFixtureTest : public ::testing::TestWithParam<TFixtureCase> {};

// The loader is handed over as a function, so the shared fixture check runs it the same way for
// each file in the list below.
TEST_P(XpmFixtureTest, DecodesLikeAnotherDecoder) { CheckFixture(LoadXpm, GetParam()); }

// many_ppm.xpm is the one file expected in 32 bits, because it has more than 256 colours and an
// 8-bit index cannot tell them apart.
INSTANTIATE_TEST_SUITE_P(Files, XpmFixtureTest,
                         ::testing::Values(TFixtureCase{"xpm/rgb_hex_ppm.xpm", ifIndex8},
                                           TFixtureCase{"xpm/many_ppm.xpm", ifA8R8G8B8},
                                           TFixtureCase{"xpm/keyed_im.xpm", ifIndex8},
                                           TFixtureCase{"xpm/names.xpm", ifIndex8}),
                         testing::CaseName);

TEST(XpmLoader, DamagedFixturesFailCleanly) {
  for (const char* file : {"xpm/rgb_truncated.xpm", "xpm/rgb_corrupt.xpm"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(LoadWith(LoadXpm, testing::ReadFixture(file)).Ok);
  }
}

TEST(XpmLoader, DamagedCopiesAreSafe) {
  for (const char* file : {"xpm/names.xpm", "xpm/keyed_im.xpm"}) {
    SCOPED_TRACE(file);
    const auto data = testing::ReadFixture(file);
    testing::CheckEveryPrefix(LoadXpm, data);
    testing::CheckMutations(LoadXpm, data);
  }
}

// Copies exactly the view's characters; no terminating zero is added, so the loader sees the text
// end where the view ends.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The colour of a 1 x 1 image whose only colour is defined by `definition`.
bool ColorOf(const std::string& definition, TColor32Rec& color) {
  // The header reads width, height, number of colours and characters per pixel. The one colour has
  // the code "a", and the single row uses that code once.
  const auto r = LoadWith(LoadXpm, Bytes("/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n\"a " + definition +
                                     "\",\n\"a\"\n};\n"));
  // On failure `color` is left unwritten, so callers must test the result before reading it.
  if (!r.Ok) return false;
  // The pixel holds a palette index, not a colour, so it is looked up in the palette. This needs
  // an indexed image, which a single colour gives.
  color = r.Images[0].Palette[r.Images[0].Bits[0]];
  return true;
}

TEST(XpmLoader, ColourForms) {
  struct Case {
    const char* definition;
    TColor32Rec want;  // B, G, R, A
  };
  // Hex digits split evenly into red, green and blue: #0000FFFF8080 gives 0000, FFFF and 8080,
  // expected as 0, 0xFF and 0x80 and listed here as B, G, R. Where several keys are present, the
  // value after "c" wins wherever it stands, and a name may contain blanks.
  const Case cases[] = {
      {"c #f00", {0, 0, 255, 255}},
      {"c #FF8000", {0, 0x80, 0xFF, 255}},
      {"c #fff000000", {0, 0, 255, 255}},
      {"c #0000FFFF8080", {0x80, 0xFF, 0, 255}},
      {"c None", {0, 0, 0, 0}},
      {"c none", {0, 0, 0, 0}},
      {"c red", {0, 0, 255, 255}},
      {"c Green", {0, 255, 0, 255}},  // X11 green, not the web's
      {"c gray", {190, 190, 190, 255}},
      {"c grey50", {127, 127, 127, 255}},
      {"c gray100", {255, 255, 255, 255}},
      {"c navy", {128, 0, 0, 255}},
      {"c Light Slate Grey", {153, 136, 119, 255}},
      {"m white c orange", {0, 165, 255, 255}},
      {"s sym c purple m black", {240, 32, 160, 255}},
      {"g gray0", {0, 0, 0, 255}},  // no colour key: the grey one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    TColor32Rec got;
    // This must stop the test on failure, since `got` would then be compared without having been
    // set.
    ASSERT_TRUE(ColorOf(c.definition, got));
    EXPECT_EQ(c.want, got);
  }
  // Two or five digits do not split into three equal channels. The others are non-hex digits, an
  // unknown name, a symbolic name without a colour, and a key without a value.
  for (const char* bad : {"c #ff", "c #12345", "c #GGGGGG", "c nosuchcolour", "s onlyasymbol", "c"}) {
    SCOPED_TRACE(bad);
    TColor32Rec got;
    EXPECT_FALSE(ColorOf(bad, got));
  }
}

TEST(XpmLoader, NamesCoverTheCommonColours) {
  for (const char* name :
       {"black",  "white",     "red",        "green",     "blue",   "yellow", "cyan",  "magenta", "gray",
        "grey",   "gray0",     "gray37",     "grey100",   "orange", "purple", "brown", "pink",    "navy",
        "maroon", "DarkGreen", "light blue", "SteelBlue", "gold",   "violet", "tan",   "salmon"}) {
    uint32_t rgb;
    // Only the presence of the name is tested; mixed case and a blank inside the name must not
    // prevent a match.
    EXPECT_TRUE(LookupX11Color(name, rgb)) << name;
  }
}

TEST(XpmLoader, ManyCharactersPerPixel) {
  // Six characters make one pixel, and the codes "abc de" and "abc dx" contain a blank, so they
  // have to be cut by length. The row "abc dxabc de" is then the second colour followed by the
  // first, hence the indices 1, 0.
  const auto r =
      LoadWith(LoadXpm, Bytes("static char *x[] = {\n\"2 1 2 6\",\n\"abc de c red\",\n\"abc dx c blue\",\n"
                          "\"abc dxabc de\"\n};"));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ((std::vector<uint8_t>{1, 0}), r.Images[0].Bits);
  EXPECT_EQ((TColor32Rec{255, 0, 0, 255}), r.Images[0].Palette[1]);
}

TEST(XpmLoader, MoreThan256ColoursGiveRgba) {
  const auto r = LoadWith(LoadXpm, testing::ReadFixture("xpm/many_ppm.xpm"));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(ifA8R8G8B8, r.Images[0].Format);
  EXPECT_TRUE(r.Images[0].Palette.empty());
}

TEST(XpmLoader, HostileFilesFailWithoutAllocating) {
  // The sizes claimed in the headers go far beyond the text: 100000 x 100000 is 10^10 pixels with
  // one row given, and the twenty nines do not fit in 64 bits. The last case has a valid header
  // and nothing after it.
  const std::string_view cases[] = {
      "static char *x[] = {\n\"100000 100000 1 1\",\n\"a c red\",\n\"a\"\n};",  // pixels not in the text
      "static char *x[] = {\n\"1 1 2000000000 1\",\n\"a c red\",\n\"a\"\n};",   // colours not in the text
      "static char *x[] = {\n\"99999999999999999999 1 1 1\",\n\"a c red\",\n\"a\"\n};",
      "static char *x[] = {\n\"1 1 1 0\",\n\"a c red\",\n\"a\"\n};",
      "static char *x[] = {\n\"1 1 1 99\",\n\"a c red\",\n\"a\"\n};",
      "static char *x[] = {\n\"1 1 1 2147483647\",\n\"a c red\",\n\"a\"\n};",
      "static char *x[] = {\n\"2 1 1 1\",\n\"a c red\",\n\"a\"\n};",     // a short row
      "static char *x[] = {\n\"1 2 1 1\",\n\"a c red\",\n\"a\"\n};",     // a missing row
      "static char *x[] = {\n\"1 1 1 1\",\n\"a c red\",\n\"a",           // unterminated string
      "static char *x[] = {\n/* \"1 1 1 1\",\n\"a c red\",\n\"a\"\n};",  // unterminated comment
      "static char *x[] = {\n\"1 1 1 1\"\n};",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c));
    EXPECT_FALSE(LoadWith(LoadXpm, Bytes(c)).Ok);
  }
}

}  // namespace
}  // namespace pakmill::imaging
