// Text and binary helpers: Windows-1251 case rules, UTF-8 to Windows-1251, little-endian I/O.
#include "shared/utils.h"

#include <gtest/gtest.h>

#include "support/error_of.h"

#include "shared/errors.h"
#include "support/streams.h"

namespace pakmill::testing {
namespace {

// Builds a string from byte values. A listed byte cannot run into the text after it, as a \x
// escape does when the next character is a hex digit.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

using ::pakmill::testing::ErrorOf;

// ---- case rules ----

TEST(Case1251, LoCaseAndUpCaseOfEveryByte) {
  // The partners written out independently of the implementation's tables.
  auto lower = [](int b) -> int {
    if (b >= 'A' && b <= 'Z') return b + 32;
    // The main Cyrillic block lies 32 apart like ASCII. The pairs in the switch do not keep that
    // distance (0xA1 to 0xA2 is 1, 0xA8 to 0xB8 is 16), so they are listed one by one.
    if (b >= 0xC0 && b <= 0xDF) return b + 32;
    switch (b) {
      case 0xA1: return 0xA2;
      case 0xB2: return 0xB3;
      case 0xA8: return 0xB8;
      case 0xAA: return 0xBA;
      case 0xAF: return 0xBF;
      default: return b;
    }
  };
  // The exact inverse of lower on letters that have a partner, so a table wrong in one direction
  // only shows up in the loop below.
  auto upper = [](int b) -> int {
    if (b >= 'a' && b <= 'z') return b - 32;
    if (b >= 0xE0 && b <= 0xFF) return b - 32;
    switch (b) {
      case 0xA2: return 0xA1;
      case 0xB3: return 0xB2;
      case 0xB8: return 0xA8;
      case 0xBA: return 0xAA;
      case 0xBF: return 0xAF;
      default: return b;
    }
  };
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(LoCase1251(static_cast<unsigned char>(b)), lower(b));
    EXPECT_EQ(UpCase1251(static_cast<unsigned char>(b)), upper(b));
  }
  // 0x80 here and 0x90 in the next check have no partner and must pass through unchanged, as must
  // letters already in the target case.
  EXPECT_EQ(LoCaseStr1251(B({'A', 0xC0, 0x80, 0xA8, 'z'})), B({'a', 0xE0, 0x80, 0xB8, 'z'}));
  EXPECT_EQ(UpCaseStr1251(B({'a', 0xE0, 0x90, 0xB8, 'Z'})), B({'A', 0xC0, 0x90, 0xA8, 'Z'}));
}

TEST(Case1251, StrEquCI1251) {
  struct TCase {
    std::string a, b;
    bool equal;
  };
  // "[" and "{" differ by 0x20, the same as "A" and "a", so folding by that bit alone would make
  // them equal.
  const TCase kCases[] = {
      {"abc", "ABC", true},
      {B({0xE0}), B({0xC0}), true},
      {B({0xB8}), B({0xA8}), true},
      {B({0xBF, 0xBA, 0xB3, 0xA2}), B({0xAF, 0xAA, 0xB2, 0xA1}), true},
      {B({0x90}), B({0x80}), false},  // DJE: no partner in these rules
      {B({0x9A}), B({0x8A}), false},
      {"[", "{", false},  // only letters have partners
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", "a", false},
      {"Maps/Level1.dat", "MAPS/level1.DAT", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(StrEquCI1251(c.a, c.b), c.equal);
  }
}

// ---- UTF-8 ----

TEST(Uni2Wint, HoldsTheCodePage) {
  // The table covers only the upper half of the code page: byte b is at index b - 0x80.
  EXPECT_EQ(uni2wint[0x80 - 0x80], 0x0402);
  EXPECT_EQ(uni2wint[0x88 - 0x80], 0x20AC);
  EXPECT_EQ(uni2wint[0x98 - 0x80], 0x003F);  // unassigned in the code page
  EXPECT_EQ(uni2wint[0xA8 - 0x80], 0x0401);
  EXPECT_EQ(uni2wint[0xB9 - 0x80], 0x2116);
  EXPECT_EQ(uni2wint[0xC0 - 0x80], 0x0410);
  EXPECT_EQ(uni2wint[0xFF - 0x80], 0x044F);
}

TEST(Utf8, CodeLen) {
  // The length comes from the lead byte alone, as its number of leading one bits: 0xE0 is 1110
  // 0000, so 3. Continuation bytes, 0xFE and 0xFF cannot start a character and give -1.
  const std::pair<int, int> kCases[] = {{0x00, 1}, {0x7F, 1},  {0x80, -1}, {0xBF, -1}, {0xC0, 2}, {0xDF, 2},
                                        {0xE0, 3}, {0xEF, 3},  {0xF0, 4},  {0xF7, 4},  {0xF8, 5}, {0xFB, 5},
                                        {0xFC, 6}, {0xFD, 6},  {0xFE, -1}, {0xFF, -1}};
  for (const auto& [b, len] : kCases) EXPECT_EQ(Utf8CodeLen(static_cast<uint16_t>(b)), len) << b;
}

TEST(Utf8, Valid) {
  const std::pair<std::string, bool> kCases[] = {
      {"", true},
      {"plain", true},
      {B({0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}), true},  // the early six-byte form
      {B({0xC0, 0x80}), true},                          // overlong: structurally fine
      {B({0x80}), false},
      {B({'a', 0xC3}), false},
      {B({0xC3, 0x41}), false},
      {B({0xE2, 0x82}), false},
      {B({0xFE}), false},
  };
  for (const auto& [s, valid] : kCases) EXPECT_EQ(Utf8Valid(s), valid) << ::testing::PrintToString(s);
}

// Only the forms Unicode allows: the loose ones would let other byte sequences stand for "/",
// "\" or NUL in a name.
TEST(Utf8, WellFormed) {
  // What makes a form overlong is the value it carries: 0xC0 0xAF gives 0 * 64 + 0x2F, which is
  // "/" and fits in one byte.
  const std::pair<std::string, bool> kCases[] = {
      {"", true},
      {"a/b.txt", true},
      {"\xD0\x9F\xE6\x97\xA5\xF0\x9F\x98\x80", true},  // two, three and four bytes
      {B({0xC2, 0x80}), true},                              // the shortest two-byte form
      {B({0xF4, 0x8F, 0xBF, 0xBF}), true},                  // U+10FFFF
      {B({0xC0, 0xAF}), false},                             // "/" in two bytes
      {B({0xC1, 0x9C}), false},                             // "\" in two bytes
      {B({0xC0, 0x80}), false},                             // NUL in two bytes
      {B({0xE0, 0x80, 0xAF}), false},                       // "/" in three bytes
      {B({0xF0, 0x80, 0x80, 0xAF}), false},                 // "/" in four bytes
      {B({0xF8, 0x80, 0x80, 0x80, 0xAF}), false},           // five bytes: no character
      {B({0xFC, 0x80, 0x80, 0x80, 0x80, 0xAF}), false},     // six bytes
      {B({0xE0, 0x9F, 0xBF}), false},                       // U+07FF in three bytes
      {B({0xED, 0xA0, 0x80}), false},                       // a surrogate half
      {B({0xF4, 0x90, 0x80, 0x80}), false},                 // past U+10FFFF
      {B({0x80}), false},
      {B({'a', 0xC3}), false},
      {B({0xC3, 0x41}), false},
  };
  for (const auto& [s, wellFormed] : kCases) EXPECT_EQ(Utf8WellFormed(s), wellFormed) << ::testing::PrintToString(s);
}

TEST(Utf8, Matches1251) {
  // The comparison is made on the Windows-1251 reading of utf8, so three bytes for one unknown
  // character answer to a single "?". A "?" in name1251 is no wildcard: it does not match "/".
  const struct {
    std::string utf8, name1251;
    bool matches;
  } kCases[] = {
      {"a/b.txt", "a/b.txt", true},
      {"\xD0\x9F.txt", B({0xCF, '.', 't', 'x', 't'}), true},
      {"\xE6\x97\xA5.txt", "?.txt", true},       // "?" for what the code page has not
      {"?", B({0x98}), true},                      // the unassigned byte reads as "?"
      {"\xE6\x97\xA5.txt", "x.txt", false},
      {"../x.txt", "x.txt", false},
      {"a/b.txt", "a?b.txt", false},
      {B({0xC0, 0xAF}), B({0xC0, 0xAF}), false},  // not UTF-8 at all
      {"ab", "a", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(Utf8Matches1251(c.utf8, c.name1251), c.matches) << c.utf8;
}

TEST(Utf8, DecodeUtf8Char) {
  // At the end of the text the result is "?" and pos stays, so a loop over the text must test pos
  // itself or it would not end.
  int32_t pos = 3;
  EXPECT_EQ(DecodeUtf8Char("abc", pos), '?');
  EXPECT_EQ(pos, 3);
  pos = 0;
  EXPECT_EQ(DecodeUtf8Char(B({0x80, 'x'}), pos), '?');  // a lone continuation byte
  EXPECT_EQ(pos, 1);
  pos = 0;
  // 0x10 * 64 + 0x1F is 0x041F, 15 past 0x0410, which is byte 0xC0; 0xC0 + 15 is 0xCF.
  EXPECT_EQ(DecodeUtf8Char(B({0xD0, 0x9F}), pos), 0xCF);  // U+041F
  EXPECT_EQ(pos, 2);
  pos = 0;
  // 0 * 64 + 0x3F is 0x3F, the value the table holds for the unassigned byte 0x98.
  EXPECT_EQ(DecodeUtf8Char(B({0xC0, 0xBF}), pos), 0x98);  // an overlong "?" meets the 0x98 entry
  pos = 0;
  // The first three bytes alone would be U+20AC, byte 0x88; the extra 0x80 is taken as part of the
  // same character and spoils it.
  EXPECT_EQ(DecodeUtf8Char(B({0xE2, 0x82, 0xAC, 0x80, 'z'}), pos), '?');  // every continuation is eaten
  EXPECT_EQ(pos, 4);
  pos = 0;
  EXPECT_EQ(DecodeUtf8Char(B({0xFE, 'z'}), pos), '?');
  EXPECT_EQ(pos, 1);
  pos = 0;
  const std::string stray(40, static_cast<char>(0x80));
  EXPECT_EQ(DecodeUtf8Char(B({0xC3}) + stray, pos), '?');  // long runs must not overflow anything
  // One lead byte and 40 continuation bytes are consumed as a single bad character.
  EXPECT_EQ(pos, 41);
}

TEST(Utf8, To1251) {
  // Text that is not well-formed UTF-8 is taken for Windows-1251 and returned as it is. Text that
  // could be both is read as UTF-8: 0xD0 0xB3 is U+0433, which becomes the single byte 0xE3.
  const std::pair<std::string, std::string> kCases[] = {
      {"readme.txt", "readme.txt"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", B({0xEF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2})},
      {"\xE2\x82\xAC", B({0x88})},
      {"\xC3\xA4", "?"},
      {"\xF0\x9F\x98\x80", "?"},
      {B({0xCF, 0xF0, 0xE8}), B({0xCF, 0xF0, 0xE8})},  // Windows-1251 already: passes through
      {B({0xD0, 0xB3}), B({0xE3})},                    // Windows-1251 that happens to be UTF-8
      {"a/\xD0\x81.txt", B({'a', '/', 0xA8, '.', 't', 'x', 't'})},
      {B({'.', '.', 0xC0, 0xAF, 'x'}), B({'.', '.', 0xC0, 0xAF, 'x'})},  // overlong "/": a legacy name
      {B({0xF8, 0x80, 0x80, 0x80, 0xAF}), B({0xF8, 0x80, 0x80, 0x80, 0xAF})},
      {"", ""},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(Utf8To1251(in), want) << ::testing::PrintToString(in);
}

TEST(Utf8, Cp1251RoundTrip) {
  std::string all;
  // Leaves out the two bytes that would not come back: NUL, which is dropped at the end of a text,
  // and 0x98, which turns into "?".
  for (int b = 1; b < 256; ++b) {
    if (b != 0x98) all.push_back(static_cast<char>(b));
  }
  const std::string utf8 = Cp1251ToUtf8(all);
  EXPECT_TRUE(Utf8Valid(utf8));
  EXPECT_EQ(Utf8To1251(utf8), all);
  EXPECT_EQ(Cp1251ToUtf8(B({0x98})), "?");
  EXPECT_EQ(Cp1251ToUtf8(std::string("ab\0\0", 4)), "ab");
}

TEST(Utf8, CodePointsFollowTheWindows1251Form) {
  EXPECT_EQ(Utf8CodePoints("a\xD0\x9F\xE6\x97\xA5\xF0\x9F\x98\x80"),
            (std::vector<uint32_t>{'a', 0x41F, 0x65E5, 0x1F600}));
  // A byte that cannot start a character gives no code point at all, not a "?".
  EXPECT_EQ(Utf8CodePoints("\xFF"), std::vector<uint32_t>{});
  std::string s;
  for (const uint32_t cp : {0x41u, 0x3A9u, 0x65E5u, 0x1F600u}) AppendUtf8(s, cp);
  EXPECT_EQ(s, "A\xCE\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
}

TEST(Utf8, RestoreUnicodeBringsBackWhatWindows1251Lost) {
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // two characters Windows-1251 has not
  const struct {
    std::string name, original1251, originalUtf8, want;
  } kCases[] = {
      {"??.txt", "??.txt", nihon + ".txt", nihon + ".txt"},
      {"??.png", "??.tga", nihon + ".tga", nihon + ".png"},              // the extension changed
      {"??.tga.png", "??.tga", nihon + ".tga", nihon + ".tga.png"},      // one appended
      {"caf?.txt", "Caf?.TXT", "Caf\xC3\xA9.TXT", "caf\xC3\xA9.txt"},  // lower-cased
      {"a?.txt", "a?.txt", "a?.txt", "a?.txt"},                           // a "?" of its own stays
      {"\xEF?", "\xCF?", "\xD0\x9F\xC3\xA9", "\xD0\xBF\xC3\xA9"},          // Cyrillic from the name
      {"??", "??", "x", "??"},                                            // out of step: the name's own
      {"?", "?", "\xF8\x88\x80\x80\x80", "?"},                               // no character: stays "?"
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.originalUtf8);
    EXPECT_EQ(RestoreUnicode(c.name, c.original1251, c.originalUtf8), c.want);
  }
}

TEST(ShortStr, CutsAt255Bytes) {
  EXPECT_EQ(ShortStr(std::string(300, 'x')).size(), 255u);
  EXPECT_EQ(ShortStr("abc"), "abc");
}

// ---- little-endian integers ----

TEST(LittleEndian, ReadsWordsAndLongWords) {
  // The same bytes go through both stream types; the values and the position must not depend on
  // which one delivers them.
  for (const bool shortReads : {false, true}) {
    SCOPED_TRACE(shortReads);
    const std::vector<uint8_t> data = {0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x78, 0x56, 0x34};
    std::unique_ptr<TStream> st = shortReads ? std::unique_ptr<TStream>(std::make_unique<TShortReadStream>(data))
                                             : std::make_unique<TMemoryStream>(data);
    EXPECT_EQ(ReadWord(*st), 0x1234);
    EXPECT_EQ(ReadLongWord(*st), 1u);
    EXPECT_EQ(ReadByte(*st), 0xFE);
    EXPECT_EQ(st->Position(), 7);  // nothing read ahead
    // A long word needs four bytes, so the read fails instead of returning part of a value.
    EXPECT_EQ(ErrorOf([&] { ReadLongWord(*st); }), "Stream read error");  // three bytes left
  }
  TMemoryStream empty;
  EXPECT_EQ(ErrorOf([&] { ReadByte(empty); }), "Stream read error");
}

TEST(LittleEndian, WritesLeastSignificantFirst) {
  TMemoryStream st;
  WriteInt(st, uint16_t{0x1234});
  WriteInt(st, uint32_t{0xA1B2C3D4});
  uint8_t b = 0x7F;
  WriteIntegerLE(st, &b, 1);
  EXPECT_EQ(st.Data(), (std::vector<uint8_t>{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0x7F}));
  // The writes left the position at the end, so it has to go back before the read. The bytes 34 12
  // D4 C3 span the first two integers and give 0xC3D41234.
  st.Seek(0, TSeekOrigin::Beginning);
  uint32_t v = 0;
  ReadIntegerLE(st, &v, 4);
  EXPECT_EQ(v, 0xC3D41234u);

  TFailingStream refusing({}, 0);
  EXPECT_EQ(ErrorOf([&] { WriteInt(refusing, uint16_t{1}); }), "Stream write error");
}

TEST(GetPutLE, InMemory) {
  uint8_t buf[4];
  // A round trip would also succeed if both directions shared the wrong byte order, so the first
  // byte is checked on its own.
  PutLE32(buf, 0x01020304);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(GetLE32(buf), 0x01020304u);
  PutLE16(buf, 0xBEEF);
  EXPECT_EQ(GetLE16(buf), 0xBEEF);
  PutBE32(buf, 0x01020304);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(GetBE32(buf), 0x01020304u);
  PutBE16(buf, 0xBEEF);
  EXPECT_EQ(GetBE16(buf), 0xBEEF);
}

}  // namespace
}  // namespace pakmill::testing
