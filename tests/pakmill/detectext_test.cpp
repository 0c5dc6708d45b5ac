/*
 * Checks that an entry name without an extension gets one chosen from the entry's content. The
 * table tests ask twice about the same bytes: once through a stream that hands them out in pieces,
 * which gives the name with the extension appended, and once through DetectExtOfData on the whole
 * block, which gives the extension alone. Both answers have to agree. Other tests watch the stream
 * itself: how many reads were made, where its position ended, and what happens when it claims more
 * bytes than it has.
 */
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

// Taking a string_view lets data hold zero bytes, but a literal with zeros inside needs the sv
// suffix; without it the conversion from const char* stops at the first zero.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Blocks that count their reads, deliver at most 7 bytes per call unless told otherwise, and may
// claim to be longer than their data, as a damaged directory does.
using ::pakmill::testing::TPieceStream;

std::string Detect(std::string_view name, std::vector<uint8_t> data) {
  // With 7 bytes a call, the 16-byte "Extended Module:" arrives as 7 + 7 + 2, so a test that
  // looked at the first read alone would miss it.
  TPieceStream st(std::move(data), 7);
  return DetectExt(name, st);
}

// A block of `size` zero bytes with `s` written at `at`.
std::vector<uint8_t> Block(size_t size, std::string_view s = {}, size_t at = 0) {
  std::vector<uint8_t> v(size, 0);
  // There is no bounds check: `at` plus the length of `s` must not exceed `size`. The tightest
  // case below is 12 + 5 = 17.
  std::copy(s.begin(), s.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
  return v;
}

TEST(DetectExtTest, NamesWithAnExtensionAreNotRead) {
  // The 27 bytes start with a MIDI signature and are long enough to be detected, so an unchanged
  // name means that the extension decided. A trailing dot, as in "x.", already counts as one.
  for (const char* name : {"x.dat", "x.", "song.MID", "a.b.c"}) {
    SCOPED_TRACE(name);
    TPieceStream st(Bytes("MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk and more"sv), 7);
    EXPECT_EQ(name, DetectExt(name, st));
    EXPECT_EQ(0, st.Reads());
    EXPECT_EQ(0, st.Position());
  }
}

TEST(DetectExtTest, EntriesBelowSixteenBytesAreNotRead) {
  // One byte short of the limit, although the signature is there; the 16-byte XM case in the table
  // shows the other side.
  TPieceStream st(Bytes("MThd\0\0\0\x06\0\0\0\x01\0\x60M"sv), 7);
  ASSERT_EQ(15, st.Size());
  EXPECT_EQ("x", DetectExt("x", st));
  EXPECT_EQ(0, st.Reads());
  EXPECT_EQ(0, st.Position());
}

TEST(DetectExtTest, ReadsTheWholeEntry) {
  TPieceStream st(Bytes("Extended Module: sample"), 7);
  EXPECT_EQ("m.xm", DetectExt("m", st));
  // The signature is complete after 16 of the 23 bytes, yet the stream has to end up at its end.
  EXPECT_EQ(st.Size(), st.Position());
}

TEST(DetectExtTest, ContentTests) {
  const std::string printable16 = "abcdefghijklmnop";
  struct Case { const char* what; std::vector<uint8_t> data; const char* ext; };
  // Several rows sit on both sides of a limit. Text needs more than 16 bytes. The LAME tag may
  // start at offset 122 but not at 123. An ID3v1 tag starts 128 bytes before the end and needs a
  // longer block than that: in 129 bytes it is found at offset 1, while 128 bytes beginning with
  // TAG give nothing.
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
  // Name bytes above 0x7F come back unchanged in front of the extension.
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
    // "RES" has no dot, so the extension can come from the content alone and not from the
    // fixture's file name.
    EXPECT_EQ(std::string("RES") + s.ext, Detect("RES", ReadFixture(s.file)));
  }
  // The MP3 samples are told apart by different tests: one by its ID3v2 header, the other
  // only by its trailing ID3v1 tag.
  std::vector<uint8_t> id3 = ReadFixture("id3.mp3");
  // Byte 3 is the major version of the ID3v2 header. 5 is outside the accepted 3 and 4, and no
  // other test claims the file.
  id3[3] = 5;
  EXPECT_EQ("", detect::internal::DetectExtOfData(id3));
  std::vector<uint8_t> tag = ReadFixture("tag.mp3");
  // With one byte less at the end, TAG starts 127 bytes before the end instead of 128 and is no
  // longer found.
  tag.pop_back();
  EXPECT_EQ("", detect::internal::DetectExtOfData(tag));
}

TEST(DetectExtTest, ShortReadFails) {
  // The 64 bytes there are would be enough for ".mid", but the entry claims 100, so the read error
  // has to come out instead of an answer.
  TPieceStream st(Block(64, "MThd"), 7, /*claimed=*/100);
  try {
    DetectExt("x", st);
    FAIL() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(kMsgStreamRead, e.what());
  }
}

TEST(DetectExtTest, OverstatedSizesFailOnTheShortRead) {
  // Far beyond the data: the window is read and the short read ends it; the claim is never
  // allocated.
  for (const int64_t claimed : {int64_t{1} << 40, int64_t{1} << 31, int64_t{3} << 20}) {
    SCOPED_TRACE(claimed);
    // The chunk is larger than the data, so the 64 bytes can come in one call and the exception is
    // due to the claim, not to small pieces.
    TPieceStream st(Block(64, "MThd"), /*chunk=*/1 << 20, claimed);
    EXPECT_THROW(DetectExt("x", st), EStreamError);
  }
}

// Entries larger than the window that detection holds: every answer is the one the tests give
// the whole block, where the deciding bytes lie beyond the window too.
TEST(DetectExtTest, LongEntriesGetTheAnswersOfTheWholeBlock) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The tail is copied last and ends exactly at the end of the block; head and tail must each fit
  // into `size`.
  const auto filled = [](size_t size, uint8_t fill, std::string_view head, std::string_view tail = {}) {
    std::vector<uint8_t> v(size, fill);
    std::copy(head.begin(), head.end(), v.begin());
    std::copy(tail.begin(), tail.end(), v.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return v;
  };
  // The comment line closes 6 bytes before the end, so the width and height come about 3 MiB after
  // the "P1".
  std::vector<uint8_t> comment = filled(3 * kMiB, 'x', "P1\n# a comment line longer than the window", "\n 4 4\n");
  std::vector<uint8_t> tagAcross = Block(2 * kMiB + 50);
  // The tag starts at 2 MiB + 50 - 128 = 2 MiB - 78, so the last 50 bytes hold nothing but its
  // end.
  std::memcpy(tagAcross.data() + tagAcross.size() - 128, "TAG", 3);  // in the piece before the last
  struct Case { const char* what; std::vector<uint8_t> data; const char* ext; };
  // Where an image header turns out incomplete, the text test still gets its turn. 0xFF counts as
  // a text byte, so JPEG fill bytes to the end give ".txt", while the 0x01 after the standalone
  // marker rules text out too.
  const Case cases[] = {
      {"zeros", Block(3 * kMiB), ""},
      {"text", filled(3 * kMiB, 'a', ""), ".txt"},
      {"text with DEL in its last byte", filled(3 * kMiB, 'a', "", "\x7F"), ""},
      {"JPEG fill bytes past the window", filled(2 * kMiB, 0xFF, "\xFF\xD8\xFF", "\xC4 tables"), ".jpg"},
      {"JPEG fill bytes to the end", filled(2 * kMiB, 0xFF, "\xFF\xD8\xFF"), ".txt"},
      {"JPEG fill bytes, then a standalone marker", filled(2 * kMiB, 0xFF, "\xFF\xD8\xFF", "\xD9\x01"), ""},
      {"PBM comment past the window", comment, ".pbm"},
      {"PAM whitespace past the window", filled(2 * kMiB, ' ', "P7\n", "WIDTH 4\n"), ".pam"},
      {"PPM whitespace past the window, no width", filled(2 * kMiB, '\t', "P6\t", "x"), ".txt"},
      {"PFM whitespace to the end", filled(2 * kMiB, '\n', "PF\n"), ".txt"},
      {"ID3v1 tag at the end", filled(2 * kMiB, 0, "", "TAG"s + std::string(125, 'x')), ".mp3"},
      {"ID3v1 tag across the last two pieces", tagAcross, ".mp3"},
      {"PNG signature", filled(2 * kMiB, 0, "\x89PNG\r\n\x1A\n"), ".png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.ext, detect::internal::DetectExtOfData(c.data));
    // 100000 does not divide a MiB, so reads stop in the middle of one and have to be joined.
    TPieceStream st(c.data, /*chunk=*/100000);
    EXPECT_EQ("x"s + c.ext, DetectExt("x", st));
    EXPECT_EQ(st.Size(), st.Position());
  }
}

}  // namespace
}  // namespace pakmill
