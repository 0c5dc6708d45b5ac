#include "pakmill/detectext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/errors.h"
#include "support/files.h"
#include "support/streams.h"

namespace pakmill {
namespace {

using namespace std::literals;

std::vector<uint8_t> ReadFixture(const std::string& name) {
  return ::pakmill::testing::ReadFixtureFile("detect/" + name);
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Blocks that count their reads, deliver at most 7 bytes per call unless told otherwise, and may
// claim to be longer than their data, as a damaged directory does.
using ::pakmill::testing::TPieceStream;

std::string Detect(std::string_view name, std::vector<uint8_t> data) {
  TPieceStream st(std::move(data), 7);
  return DetectExt(name, st);
}

// A block of `size` zero bytes with `s` written at `at`.
std::vector<uint8_t> Block(size_t size, std::string_view s = {}, size_t at = 0) {
  std::vector<uint8_t> v(size, 0);
  std::copy(s.begin(), s.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
  return v;
}

TEST(DetectExtTest, NamesWithAnExtensionAreNotRead) {
  for (const char* name : {"x.dat", "x.", "song.MID", "a.b.c"}) {
    SCOPED_TRACE(name);
    TPieceStream st(Bytes("MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk and more"sv), 7);
    EXPECT_EQ(name, DetectExt(name, st));
    EXPECT_EQ(0, st.Reads());
    EXPECT_EQ(0, st.Position());
  }
}

TEST(DetectExtTest, EntriesBelowSixteenBytesAreNotRead) {
  TPieceStream st(Bytes("MThd\0\0\0\x06\0\0\0\x01\0\x60M"sv), 7);
  ASSERT_EQ(15, st.Size());
  EXPECT_EQ("x", DetectExt("x", st));
  EXPECT_EQ(0, st.Reads());
  EXPECT_EQ(0, st.Position());
}

TEST(DetectExtTest, ReadsTheWholeEntry) {
  TPieceStream st(Bytes("Extended Module: sample"), 7);
  EXPECT_EQ("m.xm", DetectExt("m", st));
  EXPECT_EQ(st.Size(), st.Position());
}

TEST(DetectExtTest, ContentTests) {
  const std::string printable16 = "abcdefghijklmnop";
  struct Case { const char* what; std::vector<uint8_t> data; const char* ext; };
  const Case cases[] = {
      {"xm of exactly 16 bytes", Bytes("Extended Module:"), ".xm"},
      {"xm signature needs all 16 bytes", Bytes("Extended Module-\0\0"sv), ""},
      {"16 printable bytes", Bytes(printable16), ""},
      {"17 printable bytes", Bytes(printable16 + "q"), ".txt"},
      {"nested kvwad", Block(32, "KVWAD\x01"), ".wad"},
      {"kvwad of another version", Block(32, "KVWAD\x02"), ""},
      {"kvwad without the version byte", Bytes("KVWAD and text after it"), ".txt"},
      {"map", Block(32, "MAP\x01"), ".kvmap"},
      {"map of another version", Block(32, "MAP\x02"), ""},
      {"midi", Block(32, "MThd"), ".mid"},
      {"midi signature is case-sensitive", Block(32, "mthd"), ""},
      {"wave", Block(44, "RIFF\x24\0\0\0WAVEfmt "sv), ".wav"},
      {"avi is not wave", Block(44, "RIFF\x24\0\0\0AVI LIST"sv), ""},
      {"lame tag at offset 10 of 20 bytes", Block(20, "\x04LAME3", 10), ".mp3"},
      {"lame tag at offset 0", Block(64, "\x04LAME3.100"), ".mp3"},
      {"lame tag at offset 122", Block(300, "\x04LAME3", 122), ".mp3"},
      {"lame tag at offset 123", Block(300, "\x04LAME3", 123), ""},
      {"lame tag cut by the end of the block", Block(17, "\x04LAME", 12), ""},
      {"lame without the 0x04", Block(64, "\x05LAME3", 3), ""},
      {"id3 version 3", Block(32, "ID3\x03"), ".mp3"},
      {"id3 version 4", Block(32, "ID3\x04"), ".mp3"},
      {"id3 version 5", Block(32, "ID3\x05"), ""},
      {"id3v1 tag in 129 bytes", Block(129, "TAG", 1), ".mp3"},
      {"128 bytes starting with TAG", Block(128, "TAG"), ""},
      {"text with 0x7F", Bytes("plain text here \x7F and more"), ""},
      {"text with 0x00", Bytes("plain text here \0 and more"sv), ""},
      {"text with tabs and line ends", Bytes("a\tb\r\nc\nd e f g h i j"), ".txt"},
      {"windows-1251 text", Bytes("\xD2\xE5\xEA\xF1\xF2 \xEE\xE3\xED\xFF \xE8 \xE4\xFB\xEC\xE0"), ".txt"},
      // Image recognition runs before the text test.
      {"text that is a ppm", Bytes("P6\n2 1\n255\nabcdef"), ".ppm"},
      {"text that is an xpm", Bytes("/* XPM */\nstatic char *x[] = {};\n"), ".xpm"},
      // The earlier tests win over image recognition.
      {"midi that also looks like text", Bytes("MThd is a midi signature"), ".mid"},
      {"random binary", Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string("n") + c.ext, Detect("n", c.data));
    EXPECT_EQ(c.ext, detect::internal::DetectExtOfData(c.data));
  }
}

TEST(DetectExtTest, NamesWithoutAnExtensionUnderTheRule) {
  // A leading dot is no extension, so such names are read and get one appended.
  EXPECT_EQ(".wad.mid", Detect(".wad", Block(32, "MThd")));
  EXPECT_EQ("\xCE\xE3\xEE\xED\xFC.mid", Detect("\xCE\xE3\xEE\xED\xFC", Block(32, "MThd")));
}

TEST(DetectExtTest, RealSamples) {
  struct Sample { const char* file; const char* ext; };
  const Sample samples[] = {
      {"module.xm", ".xm"}, {"song.mid", ".mid"}, {"sine.wav", ".wav"}, {"id3.mp3", ".mp3"},
      {"tag.mp3", ".mp3"}, {"cp1251.txt", ".txt"},
      {"sample.bmp", ".bmp"}, {"sample-v3.bmp", ".bmp"}, {"sample.jpg", ".jpg"}, {"sample.png", ".png"},
      {"sample.gif", ".gif"}, {"sample.tga", ".tga"}, {"sample-rle-palette.tga", ".tga"},
      {"sample.pbm", ".pbm"}, {"sample.pgm", ".pgm"}, {"sample.ppm", ".ppm"}, {"sample-plain.ppm", ".ppm"},
      {"sample.pam", ".pam"}, {"sample.pfm", ".pfm"}, {"sample.psd", ".psd"}, {"sample.pcx", ".pcx"},
      {"sample.xpm", ".xpm"}, {"sample.dds", ".dds"}, {"sample.hdr", ".hdr"},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.file);
    EXPECT_EQ(std::string("RES") + s.ext, Detect("RES", ReadFixture(s.file)));
  }
  // The MP3 samples are told apart by different tests: one by its ID3v2 header, the other
  // only by its trailing ID3v1 tag.
  std::vector<uint8_t> id3 = ReadFixture("id3.mp3");
  id3[3] = 5;
  EXPECT_EQ("", detect::internal::DetectExtOfData(id3));
  std::vector<uint8_t> tag = ReadFixture("tag.mp3");
  tag.pop_back();
  EXPECT_EQ("", detect::internal::DetectExtOfData(tag));
}

TEST(DetectExtTest, ShortReadFails) {
  TPieceStream st(Block(64, "MThd"), 7, /*claimed=*/100);
  try {
    DetectExt("x", st);
    FAIL() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(kMsgStreamRead, e.what());
  }
}

TEST(DetectExtTest, OverstatedSizesFailWithoutAllocatingTheClaim) {
  // Beyond the memory budget: refused before reading.
  TPieceStream huge(Block(64, "MThd"), 7, /*claimed=*/int64_t{1} << 40);
  EXPECT_THROW(DetectExt("x", huge), EMemoryBudgetError);
  EXPECT_EQ(0, huge.Reads());
  // Within the budget but far beyond the data: the short read ends it.
  TPieceStream big(Block(64, "MThd"), /*chunk=*/1 << 20, /*claimed=*/int64_t{1} << 31);
  EXPECT_THROW(DetectExt("x", big), EStreamError);
}

}  // namespace
}  // namespace pakmill
