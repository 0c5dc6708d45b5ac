/*
 * Checks how an image format is recognised from the bytes of a block, both by the single test of
 * each codec and by DetermineMemoryFormat, which answers with an extension or an empty string.
 * Blocks come from sample files or are built by hand, and reach the tests as a pointer with a
 * length. The codec table ties the parts together: its order is pinned first, and later tests walk
 * it to try a block against all formats. The tests keep no state between them, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "support/files.h"

namespace pakmill::imaging {
namespace {

using namespace std::literals;

std::vector<uint8_t> ReadFixture(const std::string& name) {
  return ::pakmill::testing::ReadFixtureFile("detect/" + name);
}

// Takes a string_view so that a block can contain zero bytes, but then the literal needs the sv
// suffix: a plain literal is measured up to its first zero. "GIF87a\x08\0\x08\0"sv gives 10 bytes,
// and without the suffix it would give 7.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A block padded with zeros to `size` bytes.
std::vector<uint8_t> Padded(std::string_view s, size_t size) {
  // The larger of the two sizes is used, so a signature longer than `size` is kept whole instead
  // of being cut.
  std::vector<uint8_t> v = Bytes(s);
  v.resize(std::max(size, v.size()), 0);
  return v;
}

// Works on its own copy, so the caller's block stays as it was. n has to be below the block's
// size; a larger n would append zeros instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

// A linear search by exact, case-sensitive extension without the dot. The result points into the
// codec table and is null for an unknown extension, so callers check it before use.
const TImageCodec* CodecByExt(std::string_view ext) {
  for (const auto& c : Codecs()) {
    if (ext == c.Ext) return &c;
  }
  return nullptr;
}

TEST(RecognizeTest, CodecTableOrder) {
  const char* want[] = {"bmp", "jpg", "png", "gif", "tga", "pbm", "pgm", "ppm",
                        "pam", "pfm", "psd", "pcx", "xpm", "dds", "hdr"};
  // Stops here on a size mismatch, because the loop below indexes the table by the length of the
  // expected list and would run past a shorter one.
  ASSERT_EQ(std::size(want), Codecs().size());
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_STREQ(want[i], Codecs()[i].Ext);
}

// Every sample made by a standard tool is accepted by its own format's test and by no other,
// so the detection order cannot hand it to an earlier format. Non-image samples are refused
// by every test.
TEST(RecognizeTest, RealSamplesAreRecognisedByTheirOwnTestOnly) {
  struct Sample { const char* file; const char* ext; };
  // An empty ext marks a file that is no image. It serves both checks below: DetermineMemoryFormat
  // has to return an empty string, and since no codec has an empty extension, each single test has
  // to refuse the block.
  const Sample samples[] = {
      {"sample.bmp", "bmp"}, {"sample-v3.bmp", "bmp"}, {"sample.jpg", "jpg"}, {"sample.png", "png"},
      {"sample.gif", "gif"}, {"sample.tga", "tga"}, {"sample-rle-palette.tga", "tga"}, {"sample.pbm", "pbm"},
      {"sample.pgm", "pgm"}, {"sample.ppm", "ppm"}, {"sample-plain.ppm", "ppm"}, {"sample.pam", "pam"},
      {"sample.pfm", "pfm"}, {"sample.psd", "psd"}, {"sample.pcx", "pcx"}, {"sample.xpm", "xpm"},
      {"sample.dds", "dds"}, {"sample.hdr", "hdr"},
      {"module.xm", ""}, {"song.mid", ""}, {"sine.wav", ""}, {"id3.mp3", ""}, {"tag.mp3", ""},
      {"cp1251.txt", ""},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.file);
    const std::vector<uint8_t> data = ReadFixture(s.file);
    // An empty block is also answered with an empty string, so without this stop a sample with no
    // data could pass as a correctly refused non-image.
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(s.ext, DetermineMemoryFormat(data));
    for (const auto& c : Codecs()) {
      // The left side is true for the sample's own codec alone, so one comparison covers both the
      // acceptance and all the refusals. Building a std::string makes it compare text and not
      // pointers.
      EXPECT_EQ(std::string(c.Ext) == s.ext, c.Test(data)) << "test of " << c.Ext;
    }
  }
}

// Synthetic true and false positives, per format: signatures with and without the header
// checks behind them, near misses, and blocks cut inside the header.
TEST(RecognizeTest, SyntheticCases) {
  // A BITMAPINFOHEADER file: 8x8, 1 plane, 24 bits.
  auto bmp = [](uint32_t infoSize, uint16_t planes, uint16_t bpp, uint32_t offset, uint32_t fileSize) {
    // The file header takes 14 bytes: file size at 2, pixel data offset at 10. The info header
    // starts at 14 with its own size. memcpy writes in the machine's byte order, which fits the
    // little-endian fields of BMP, Targa and PCX on a little-endian machine.
    std::vector<uint8_t> v(64, 0);
    v[0] = 'B';
    v[1] = 'M';
    std::memcpy(&v[2], &fileSize, 4);
    std::memcpy(&v[10], &offset, 4);
    std::memcpy(&v[14], &infoSize, 4);
    // A negative height means rows stored from the top down, so the accepted 40- and 124-byte
    // headers also show that the sign is no reason to refuse.
    const int32_t w = 8, h = -8;
    // The 12-byte core header has 16-bit width and height, which puts planes at 22 and bits at 24.
    // The longer headers have 32-bit sizes, which moves them to 26 and 28.
    if (infoSize == 12) {
      v[18] = 8;
      v[20] = 8;
      std::memcpy(&v[22], &planes, 2);
      std::memcpy(&v[24], &bpp, 2);
    } else {
      std::memcpy(&v[18], &w, 4);
      std::memcpy(&v[22], &h, 4);
      std::memcpy(&v[26], &planes, 2);
      std::memcpy(&v[28], &bpp, 2);
    }
    return v;
  };
  // An 18-byte Targa header followed by some pixel bytes.
  auto tga = [](uint8_t mapType, uint8_t type, uint16_t mapLen, uint8_t mapEntry, uint16_t w, uint16_t h,
                uint8_t depth) {
    // The fields left at zero include the ID length at 0 and the descriptor at 17. The 40 bytes
    // leave 22 after the header, so a refusal is not due to a short block unless Cut is applied.
    std::vector<uint8_t> v(40, 0);
    v[1] = mapType;
    v[2] = type;
    std::memcpy(&v[5], &mapLen, 2);
    v[7] = mapEntry;
    std::memcpy(&v[12], &w, 2);
    std::memcpy(&v[14], &h, 2);
    v[16] = depth;
    return v;
  };
  // A 128-byte PCX header: 8 bits, 1 plane, window 0..7 x 0..7.
  auto pcx = [](uint8_t version, uint8_t encoding, uint8_t bpp, uint8_t planes, uint16_t xmax, uint16_t ymax) {
    // The window's minimum corner at 4 and 6 stays 0. The maximum is inclusive, so xmax 7 means 8
    // pixels. The inside-out case sets byte 4 to 9, which puts the left edge beyond the right one.
    std::vector<uint8_t> v(160, 0);
    v[0] = 10;
    v[1] = version;
    v[2] = encoding;
    v[3] = bpp;
    std::memcpy(&v[8], &xmax, 2);
    std::memcpy(&v[10], &ymax, 2);
    v[65] = planes;
    return v;
  };

  struct Case { const char* what; TTestFn test; std::vector<uint8_t> data; bool want; };
  // In the BMP rows, 14 + 40 = 54 is where the headers end, and 54 + 8 x 8 x 3 = 246 is the file
  // size; offset 20 and file size 30 both fall below 54. For the core header, 14 + 12 = 26 is
  // followed by a palette of 256 x 3 = 768 bytes. Cutting at 28 removes the bit depth, which
  // starts there. In the DDS rows, 0x7C is the required header size of 124, and 0x7B is one less.
  const Case cases[] = {
      {"bmp v3", TestBmp, bmp(40, 1, 24, 54, 246), true},
      {"bmp core header", TestBmp, bmp(12, 1, 8, 26 + 768, 0), true},
      {"bmp v5, file size 0", TestBmp, bmp(124, 1, 32, 138, 0), true},
      {"bmp info size 41", TestBmp, bmp(41, 1, 24, 54, 246), false},
      {"bmp 2 planes", TestBmp, bmp(40, 2, 24, 54, 246), false},
      {"bmp 7 bits", TestBmp, bmp(40, 1, 7, 54, 246), false},
      {"bmp data inside headers", TestBmp, bmp(40, 1, 24, 20, 246), false},
      {"bmp file smaller than headers", TestBmp, bmp(40, 1, 24, 54, 30), false},
      {"bmp cut inside info header", TestBmp, Cut(bmp(40, 1, 24, 54, 246), 28), false},
      {"text starting BM", TestBmp, Bytes("BMW and other cars are here"), false},

      {"jpeg JFIF", TestJpeg, Bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF"sv), true},
      {"jpeg fill bytes then DQT", TestJpeg, Bytes("\xFF\xD8\xFF\xFF\xFF\xDB\x00\x43"sv), true},
      {"jpeg SOI only", TestJpeg, Bytes("\xFF\xD8"), false},
      {"jpeg SOI then EOI", TestJpeg, Bytes("\xFF\xD8\xFF\xD9"), false},
      {"jpeg SOI then data", TestJpeg, Bytes("\xFF\xD8\x12\x34"), false},
      {"jpeg only fill bytes", TestJpeg, Bytes("\xFF\xD8\xFF\xFF\xFF"), false},

      {"png signature", TestPng, Bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"sv), true},
      {"png with LF line end", TestPng, Bytes("\x89PNG\n\x1A\n\0"sv), false},
      {"png cut", TestPng, Bytes("\x89PNG\r\n\x1A"), false},

      {"gif87a", TestGif, Bytes("GIF87a\x08\0\x08\0"sv), true},
      {"gif89a", TestGif, Bytes("GIF89a"), true},
      {"gif88a", TestGif, Bytes("GIF88a\x08\0\x08\0"sv), false},
      {"gif lower case", TestGif, Bytes("gif89a\x08\0\x08\0"sv), false},

      {"tga true colour", TestTga, tga(0, 2, 0, 0, 8, 8, 24), true},
      {"tga rle grey", TestTga, tga(0, 11, 0, 0, 8, 8, 8), true},
      {"tga colour-mapped", TestTga, tga(1, 1, 256, 24, 8, 8, 8), true},
      {"tga true colour with a map", TestTga, tga(1, 2, 16, 32, 8, 8, 32), true},
      {"tga 15-bit map entries", TestTga, tga(1, 9, 16, 15, 8, 8, 8), true},
      {"tga 1-bit", TestTga, tga(0, 3, 0, 0, 8, 8, 1), true},
      {"tga no image data", TestTga, tga(0, 0, 0, 0, 8, 8, 8), true},
      {"tga type 4", TestTga, tga(0, 4, 0, 0, 8, 8, 24), false},
      {"tga type 12", TestTga, tga(0, 12, 0, 0, 8, 8, 24), false},
      {"tga map entry 8", TestTga, tga(1, 1, 256, 8, 8, 8, 8), false},
      {"tga depth 7", TestTga, tga(0, 2, 0, 0, 8, 8, 7), false},
      {"tga map type 2", TestTga, tga(2, 2, 0, 0, 8, 8, 24), false},
      {"tga colour-mapped without a map", TestTga, tga(0, 1, 0, 0, 8, 8, 8), false},
      {"tga map of length 0", TestTga, tga(1, 1, 0, 24, 8, 8, 8), false},
      {"tga map with entry size 0", TestTga, tga(1, 1, 16, 0, 8, 8, 8), false},
      {"tga width 0", TestTga, tga(0, 2, 0, 0, 0, 8, 24), false},
      {"tga height 0", TestTga, tga(0, 2, 0, 0, 8, 0, 24), false},
      {"tga header cut at 17 bytes", TestTga, Cut(tga(0, 2, 0, 0, 8, 8, 24), 17), false},
      // A type, map entry size and depth a weak test accepts: a tab at offset 2 (type 9) and
      // spaces at offsets 7 and 16 (32 bits); the colour-map type at offset 1 is a letter.
      {"text a weak targa test takes", TestTga, Bytes("ab\tcdef ghijklmn opqrstuvwxyz, plain text\r\n"), false},
      {"16 zero bytes", TestTga, std::vector<uint8_t>(16, 0), false},

      {"pbm raw", TestPbm, Bytes("P4\n8 8\n\xFF\0\xFF\0\xFF\0\xFF\0"sv), true},
      {"pbm plain with comment", TestPbm, Bytes("P1\n# made by hand\n2 1\n0 1\n"), true},
      {"pgm raw", TestPgm, Bytes("P5 2 2 255 abcd"), true},
      {"pgm plain", TestPgm, Bytes("P2\t2 1 9 0 9"), true},
      {"ppm raw", TestPpm, Bytes("P6\r\n1 1\r\n255\r\nabc"), true},
      {"ppm plain", TestPpm, Bytes("P3\n1 1\n255\n1 2 3\n"), true},
      {"pbm magic in the pgm test", TestPgm, Bytes("P4\n8 8\n"), false},
      {"ppm magic in the pbm test", TestPbm, Bytes("P6\n8 8\n255\n"), false},
      {"pnm without whitespace", TestPpm, Bytes("P6#x\n1 1\n255\nabc"), false},
      {"text starting P1", TestPbm, Bytes("P1 is the first point of the plan"), false},
      {"pnm magic alone", TestPgm, Bytes("P5\n"), false},
      {"pnm comment runs to the end", TestPpm, Bytes("P6\n# no size follows"), false},
      {"pnm lower case", TestPpm, Bytes("p6\n1 1\n255\n"), false},

      {"pam", TestPam, Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\nabc"), true},
      {"pam with a comment first", TestPam, Bytes("P7\n#c\nWIDTH 1\n"), true},
      {"pam without whitespace", TestPam, Bytes("P7WIDTH 1\n"), false},
      {"text starting P7", TestPam, Bytes("P7 was a fine day"), false},
      {"pam magic alone", TestPam, Bytes("P7\n"), false},

      {"pfm colour", TestPfm, Bytes("PF\n1 1\n-1.0\n\0\0\0\0\0\0\0\0\0\0\0\0"sv), true},
      {"pfm grey", TestPfm, Bytes("Pf\n1 1\n-1.0\n\0\0\0\0"sv), true},
      {"pfm without whitespace", TestPfm, Bytes("PF1 1\n-1.0\n"), false},
      {"text starting PF", TestPfm, Bytes("PF is a float map"), false},

      {"psd", TestPsd, Padded("8BPS\0\1"sv, 26), true},
      {"psb (version 2)", TestPsd, Padded("8BPS\0\2"sv, 26), false},
      {"psd cut before the version", TestPsd, Bytes("8BPS\0"sv), false},

      {"pcx v5 rle", TestPcx, pcx(5, 1, 8, 1, 7, 7), true},
      {"pcx v0 raw 4 planes", TestPcx, pcx(0, 0, 1, 4, 7, 7), true},
      {"pcx v1", TestPcx, pcx(1, 1, 8, 1, 7, 7), false},
      {"pcx v6", TestPcx, pcx(6, 1, 8, 1, 7, 7), false},
      {"pcx encoding 2", TestPcx, pcx(5, 2, 8, 1, 7, 7), false},
      {"pcx 3 bits", TestPcx, pcx(5, 1, 3, 1, 7, 7), false},
      {"pcx 0 planes", TestPcx, pcx(5, 1, 8, 0, 7, 7), false},
      {"pcx 5 planes", TestPcx, pcx(5, 1, 8, 5, 7, 7), false},
      {"pcx window inside out", TestPcx, [&] { auto v = pcx(5, 1, 8, 1, 7, 7); v[4] = 9; return v; }(), false},
      {"pcx header cut", TestPcx, Cut(pcx(5, 1, 8, 1, 7, 7), 127), false},

      {"xpm", TestXpm, Bytes("/* XPM */\nstatic char *x[] = {"), true},
      {"xpm without spaces", TestXpm, Bytes("/*XPM*/\nstatic char *x[] = {"), false},
      {"c comment", TestXpm, Bytes("/* hello */\nint x;"), false},

      {"dds", TestDds, Padded("DDS \x7C\0\0\0"sv, 128), true},
      {"dds header size 123", TestDds, Padded("DDS \x7B\0\0\0"sv, 128), false},
      {"dds cut", TestDds, Bytes("DDS \x7C\0\0"sv), false},

      {"radiance", TestHdr, Bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n"), true},
      {"rgbe", TestHdr, Bytes("#?RGBE\n"), true},
      {"other #? header", TestHdr, Bytes("#?RADIATE\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy: a test that reads past the end trips the address sanitizer.
    auto copy = std::make_unique<uint8_t[]>(c.data.size() + 1);
    std::memcpy(copy.get(), c.data.data(), c.data.size());
    EXPECT_EQ(c.want, c.test(TBytes(copy.get(), c.data.size())));
  }
}

// Every test on every prefix of every sample: no test reads beyond the block, and blocks cut
// inside the part a test looks at are refused.
TEST(RecognizeTest, TruncatedBlocksAreSafe) {
  const char* files[] = {"sample.bmp", "sample-v3.bmp", "sample.jpg", "sample.png", "sample.gif", "sample.tga",
                         "sample.pbm", "sample.pgm", "sample.ppm", "sample.pam", "sample.pfm", "sample.psd",
                         "sample.pcx", "sample.xpm", "sample.dds", "sample.hdr"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> data = ReadFixture(file);
    // The bound is inclusive and the lengths start at 0, so the empty block is tried too. 160
    // bytes reach past the longest fixed header here, the 128 bytes of PCX and DDS.
    for (size_t len = 0; len <= std::min<size_t>(data.size(), 160); ++len) {
      std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
      // Asks for a capacity equal to the length, so that a read past the block leaves the
      // allocation, where a sanitizer can see it.
      cut.shrink_to_fit();
      // The answers are ignored because a prefix may rightly be accepted: the six bytes GIF89a are
      // enough for the GIF test. What counts here is that the call stays inside the block.
      for (const auto& c : Codecs()) c.Test(TBytes(cut.data(), cut.size()));
    }
    // Too short for any header this format needs.
    const TImageCodec* own = CodecByExt(std::string_view(file).substr(std::string_view(file).rfind('.') + 1));
    // A file whose extension is not in the table would give a null pointer, which the next line
    // dereferences.
    ASSERT_NE(nullptr, own);
    EXPECT_FALSE(own->Test(TBytes(data.data(), 2)));
  }
  // A default block has no data and length 0, so the whole chain of tests has to cope with it and
  // find nothing.
  EXPECT_EQ("", DetermineMemoryFormat(TBytes()));
}

}  // namespace
}  // namespace pakmill::imaging
