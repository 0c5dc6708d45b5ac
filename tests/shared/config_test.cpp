/*
 * Pins down how a block of text becomes sections and entries in a TConfig, and how lookups read
 * them back. A parse fills two lists: section names, with the unnamed section at index 0, and
 * entries, each tagged with the index of its section. The tests read those lists directly where
 * the line rules matter, and go through ReadStr, ReadInt and ReadBool where name matching or the
 * caller's default matters. Two lookup rules pull in opposite directions: the last section of a
 * name is searched, but within it the first entry of a key wins.
 */
#include "shared/config.h"

#include <gtest/gtest.h>

#include <string>

namespace pakmill {
namespace {

TConfig Parse(const std::string& text) { return TConfig(text.data(), static_cast<uint32_t>(text.size())); }

TEST(ConfigTest, NullOrEmptyBlockGivesEmptyConfiguration) {
  const std::string text = "a=1\r\n";
  // A null pointer with a nonzero size, a valid pointer with size zero and the default constructor
  // must all end in the same state.
  for (const TConfig& c : {TConfig(nullptr, 5), TConfig(text.data(), 0), TConfig()}) {
    EXPECT_TRUE(c.Params().empty());
    ASSERT_EQ(1u, c.Sections().size());
    EXPECT_EQ("", c.Sections()[0]);
    EXPECT_EQ(0, c.CurrentSection());
    EXPECT_EQ("def", c.ReadStr("", "a", "def"));
    EXPECT_EQ(7, c.ReadInt("", "a", 7));
    EXPECT_TRUE(c.ReadBool("", "a", true));
  }
}

TEST(ConfigTest, CopiesTheBlock) {
  std::string text = "key=value\r\n";
  TConfig c(text.data(), static_cast<uint32_t>(text.size()));
  // The length stays the same, so the buffer is overwritten in place; a configuration that pointed
  // into it would now read X bytes.
  text.assign(text.size(), 'X');
  EXPECT_EQ("value", c.ReadStr("", "key", ""));
}

TEST(ConfigTest, OnlyCrLfEndsALine) {
  const TConfig crlf = Parse("framewidth = 64\r\nframeheight=32\r\n");
  EXPECT_EQ(64, crlf.ReadInt("", "framewidth", -1));
  EXPECT_EQ(32, crlf.ReadInt("", "frameheight", -1));

  const TConfig lf = Parse("framewidth = 64\nframeheight=64\n");
  // The lone LF is an ordinary byte, so both lines form one entry, split at the first "=". The
  // final LF goes only because blanks are trimmed from the end of a value.
  ASSERT_EQ(1u, lf.Params().size());
  EXPECT_EQ("framewidth", lf.Params()[0].Param);
  EXPECT_EQ("64\nframeheight=64", lf.Params()[0].Value);
  EXPECT_EQ(-1, lf.ReadInt("", "framewidth", -1));
  EXPECT_EQ(-2, lf.ReadInt("", "frameheight", -2));

  const TConfig cr = Parse("a=1\rb=2\r\n");
  ASSERT_EQ(1u, cr.Params().size());
  EXPECT_EQ("1\rb=2", cr.Params()[0].Value);
}

TEST(ConfigTest, LineRules) {
  const TConfig c = Parse(
      "a=1\r\n"
      "a=\r\n"          // two bytes: ignored
      "ab=\r\n"         // empty value
      ";x=1\r\n"        // comment
      "#x=1\r\n"        // an entry with key "#x"
      "k;=v;w\r\n"      // a later ";" is an ordinary byte
      "= lone\r\n"      // empty key
      "c = d = e\r\n"   // the first "=" splits
      "just words\r\n"  // neither entry nor header: ignored
      "\t \r\n\r\n   spaced  =  out  \x01\r\n");
  struct Want { const char* key; const char* value; };
  // In file order. In the last line the trim removes the byte 0x01 along with the spaces, so a
  // control byte counts as blank there.
  const Want want[] = {{"a", "1"}, {"ab", ""}, {"#x", "1"}, {"k;", "v;w"}, {"", "lone"}, {"c", "d = e"},
                       {"spaced", "out"}};
  ASSERT_EQ(std::size(want), c.Params().size());
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].key, c.Params()[i].Param);
    EXPECT_EQ(want[i].value, c.Params()[i].Value);
    EXPECT_EQ(0, c.Params()[i].Section);
  }
  EXPECT_EQ("d = e", c.ReadStr("", "C", "?"));
}

TEST(ConfigTest, LastLineAndStrayBytes) {
  EXPECT_EQ("2", Parse("a=1\r\nb=2").ReadStr("", "b", "?"));  // no final CR LF
  const TConfig stray = Parse("a=1\r\nb");                     // a single stray byte ends the parse
  EXPECT_EQ(1u, stray.Params().size());
  EXPECT_TRUE(Parse("x").Params().empty());
  // A text of "a=1" then CR LF then blank lines and spaces: the blank tail trims away.
  EXPECT_EQ(1u, Parse("a=1\r\n\r\n  \r\n \t").Params().size());
}

TEST(ConfigTest, SectionsAndLookups) {
  const TConfig c = Parse(
      "top=0\r\n"
      "[anim]\r\n"
      "FrameWidth=1\r\n"
      "key=first\r\n"
      "key=second\r\n"
      "[Other]\r\n"
      "x=o\r\n"
      "[ANIM]\r\n"
      "framewidth=2\r\n"
      "[a=b]\r\n"  // an entry, not a header
      "[\xC0\xC1]\r\n"
      "cyr=1\r\n");
  // The unnamed section, then anim, Other, ANIM and the two-byte name. A repeated name opens a new
  // section instead of rejoining the old one, and "[a=b]" opens none because its "=" makes it an
  // entry.
  ASSERT_EQ(5u, c.Sections().size());
  EXPECT_EQ(4, c.CurrentSection());
  EXPECT_EQ("0", c.ReadStr("", "top", "?"));
  EXPECT_EQ("o", c.ReadStr("OTHER", "X", "?"));
  // The last "anim" section is the one searched: keys under the first are hidden.
  EXPECT_EQ(2, c.ReadInt("anim", "FRAMEWIDTH", -1));
  EXPECT_EQ("?", c.ReadStr("anim", "key", "?"));
  // The key is everything before the first "=", bracket included, and it belongs to the second
  // anim section, which was still open.
  EXPECT_EQ("b]", c.ReadStr("anim", "[a", "?"));
  EXPECT_EQ("?", c.ReadStr("missing", "top", "?"));
  // Only ASCII letters fold: Windows-1251 letters must match in case.
  EXPECT_EQ("1", c.ReadStr("\xC0\xC1", "cyr", "?"));
  // 0xE0 and 0xE1 are the lower-case forms of 0xC0 and 0xC1, so this differs from the header only
  // in case and still misses.
  EXPECT_EQ("?", c.ReadStr("\xE0\xE1", "cyr", "?"));
}

TEST(ConfigTest, FirstOccurrenceOfAKeyWins) {
  const TConfig c = Parse("[s]\r\nk=1\r\nK=2\r\n");
  EXPECT_EQ("1", c.ReadStr("s", "k", "?"));
}

TEST(ConfigTest, EmptyNamedHeaderHidesUnnamedEntries) {
  // The blank name trims to an empty one, giving two sections named "". The last is searched, so
  // "a" in section 0 is out of reach.
  const TConfig c = Parse("a=1\r\n[ ]\r\nb=2\r\n");
  EXPECT_EQ(2u, c.Sections().size());
  EXPECT_EQ("?", c.ReadStr("", "a", "?"));
  EXPECT_EQ("2", c.ReadStr("", "b", "?"));
}

TEST(ConfigTest, ByteOrderMarkIsNotSkipped) {
  // The three mark bytes become part of the first key, so it is found only when they are asked for
  // too.
  const TConfig c = Parse("\xEF\xBB\xBFwidth=4\r\n");
  EXPECT_EQ(-1, c.ReadInt("", "width", -1));
  EXPECT_EQ(4, c.ReadInt("", "\xEF\xBB\xBFwidth", -1));
}

TEST(ConfigTest, LongTextIsCutAt255Bytes) {
  const std::string longKey(300, 'k');
  const std::string longValue(300, 'v');
  const std::string longSection(300, 's');
  const TConfig c = Parse("[" + longSection + "]\r\n" + longKey + "=" + longValue + "\r\n");
  ASSERT_EQ(1u, c.Params().size());
  EXPECT_EQ(255u, c.Params()[0].Param.size());
  EXPECT_EQ(255u, c.Params()[0].Value.size());
  EXPECT_EQ(255u, c.Sections()[1].size());
  // Only stored text is cut. The name asked for is compared whole, so a 300-byte key misses the
  // 255-byte one kept from the same text.
  EXPECT_EQ("?", c.ReadStr(longSection.substr(0, 255), longKey, "?"));
  EXPECT_EQ(longValue.substr(0, 255), c.ReadStr(longSection.substr(0, 255), longKey.substr(0, 255), "?"));
  EXPECT_EQ("?", c.ReadStr(longSection, longKey.substr(0, 255), "?"));
}

TEST(ConfigTest, TypedReads) {
  const TConfig c = Parse(
      "hex=0x1A\r\nneg=-$10\r\nbig=2147483648\r\nmix=12abc\r\n"
      "two=2\r\nzero=0\r\nword=true\r\nempty=\r\n");
  EXPECT_EQ(26, c.ReadInt("", "hex", 0));
  EXPECT_EQ(-16, c.ReadInt("", "neg", 0));
  EXPECT_EQ(5, c.ReadInt("", "big", 5));
  EXPECT_EQ(5, c.ReadInt("", "mix", 5));
  EXPECT_EQ(-9, c.ReadInt("", "missing", -9));
  EXPECT_EQ(5, c.ReadInt("", "empty", 5));
  EXPECT_TRUE(c.ReadBool("", "two", false));
  EXPECT_FALSE(c.ReadBool("", "zero", true));
  // "true" is not a number, so the answer is whatever default the caller passes.
  EXPECT_TRUE(c.ReadBool("", "word", true));
  EXPECT_FALSE(c.ReadBool("", "word", false));
  EXPECT_TRUE(c.ReadBool("", "missing", true));
}

TEST(ConfigTest, IntegerSyntax) {
  struct Case { std::string text; bool ok; int32_t value; };
  // Decimal text must fit the signed range, but prefixed digits may fill all 32 bits and are read
  // as two's complement: $FFFFFFFF is -1. Blanks may lead but not follow, and a NUL ends the text,
  // so "12\0junk" reads as 12. For refused texts the value field is not looked at.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {" \t7", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$ff", true, 255},
      {"xFF", true, 255},
      {"XfF", true, 255},
      {"0x10", true, 16},
      {"0X10", true, 16},
      {"$FFFFFFFF", true, -1},
      {"$80000000", true, INT32_MIN},
      {"-$80000000", true, INT32_MIN},
      {"-$1", true, -1},
      {"$100000000", false, 0},
      {"%101", true, 5},
      {"%102", false, 0},
      {"%11111111111111111111111111111111", true, -1},
      {"&17", true, 15},
      {"&8", false, 0},
      {"&37777777777", true, -1},
      {"0000000000000000000012", true, 12},
      {std::string("12\0junk", 7), true, 12},
      {std::string("\0", 1), false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"%", false, 0},
      {"12 ", false, 0},
      {"- 1", false, 0},
      {"1.5", false, 0},
      {"0x-1", false, 0},
      {"--1", false, 0},
      {"true", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    int32_t v = 12345;
    EXPECT_EQ(c.ok, config::internal::TryStrToInt32(c.text, v));
    if (c.ok) {
      EXPECT_EQ(c.value, v);
    }
  }
}

TEST(ConfigTest, FreeConfigResets) {
  TConfig c = Parse("a=1\r\n[s]\r\nb=2\r\n");
  c.FreeConfig();
  EXPECT_TRUE(c.Params().empty());
  EXPECT_EQ(1u, c.Sections().size());
  EXPECT_EQ(0, c.CurrentSection());
  c.ProcessStr("  x = 5 ");
  EXPECT_EQ(5, c.ReadInt("", "x", 0));
}

TEST(ConfigTest, SectionsBeyondTheIndexRangeAreDropped) {
  std::string text;
  for (int i = 1; i < 65536; ++i) text += "[s" + std::to_string(i) + "]\r\n";
  // The 65535 headers above and the unnamed section fill indexes 0 to 65535. Later headers get no
  // section, and the entries under them are dropped too instead of landing in s65535. The second
  // [s1] shows that a known name is no exception.
  text += "k=last\r\n[over]\r\nk=lost\r\n[s1]\r\nk=lost\r\n";
  const TConfig c = Parse(text);
  EXPECT_EQ(TConfig::kMaxSections, c.Sections().size());
  EXPECT_EQ(65535, c.CurrentSection());
  ASSERT_EQ(1u, c.Params().size());
  EXPECT_EQ("last", c.ReadStr("s65535", "k", "?"));
  EXPECT_EQ("?", c.ReadStr("over", "k", "?"));
  EXPECT_EQ("?", c.ReadStr("s1", "k", "?"));
}

}  // namespace
}  // namespace pakmill
