#include "pakmill/console.h"

#include <gtest/gtest.h>

#include <string>

namespace pakmill {
namespace {

// A console that cannot show the erase sequence gets the same text without it, whichever piece
// of the output carries it; one that can gets every byte.
TEST(StdConsole, LeavesTheEraseSequenceOutOnlyWhereItCannotBeShown) {
  const std::string head = std::string("\r[1/2]: a.txt  3 ... ") + kEraseToEol;
  for (const bool showErase : {true, false}) {
    ::testing::internal::CaptureStdout();
    TStdConsole console(showErase);
    console.Out(head);
    console.Out("(S) 3 DONE\n");
    console.Out(std::string(kEraseToEol) + kEraseToEol + "x" + kEraseToEol);
    console.Flush();
    const std::string got = ::testing::internal::GetCapturedStdout();
    const std::string all = head + "(S) 3 DONE\n" + kEraseToEol + kEraseToEol + "x" + kEraseToEol;
    EXPECT_EQ(got, showErase ? all : "\r[1/2]: a.txt  3 ... (S) 3 DONE\nx") << showErase;
  }
}

// Messages carry UTF-8 names and Windows-1251 names side by side: every control a terminal acts
// on is written out, whichever encoding brought it.
TEST(EscapeControls, WritesOutEveryControlATerminalActsOn) {
  const std::pair<std::string, std::string> kCases[] = {
      {"plain \xD0\x9F\xE6\x97\xA5", "plain \xD0\x9F\xE6\x97\xA5"},
      {std::string("a\0b\x1b[2J\x7f", 8), "a\\x00b\\x1b[2J\\x7f"},
      {"\xC2\x9B" "2J \xC2\x85", "\\u009b2J \\u0085"},                         // C1 controls in UTF-8
      {"\xE2\x80\xAE" "exe.txt", "\\u202eexe.txt"},                             // right-to-left override
      {"\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9", "\\u202a\\u202d\\u2066\\u2069"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"\x9B[2J \x80\xCF", "\\x9b[2J \\x80\xCF"},                             // C1 bytes outside UTF-8
      {"\xC0\x9B", "\xC0\\x9b"},                                                // an overlong form is no character
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(EscapeControls(in), want) << ::testing::PrintToString(in);
}

// Names on standard output: raw bytes into a pipe; on a terminal, C0 and DEL escaped, and the
// bytes 0x80 to 0x9F escaped too unless the name is shown in UTF-8 (where they are the
// Windows-1251 letters and signs they stand for).
TEST(RenderName, EscapesOnlyForATerminal) {
  const std::string name("\x1b]0;x\x07\x9B\xCF\x80", 9);
  EXPECT_EQ(RenderName(name, TNameStyle::Raw), name);
  EXPECT_EQ(RenderName(name, TNameStyle::Escaped), "\\x1b]0;x\\x07\\x9b\xCF\\x80");
  EXPECT_EQ(RenderName(name, TNameStyle::Utf8), "\\x1b]0;x\\x07\xE2\x80\xBA\xD0\x9F\xD0\x82");
  EXPECT_EQ(RenderName(std::string("a\0", 2), TNameStyle::Utf8), "a\\x00");
}

// Messages quote UTF-8 file names and Windows-1251 entry names, sometimes both in one line: each
// stretch between quotes is converted only when it is not UTF-8 already.
TEST(MessageToUtf8, ConvertsTheWindows1251StretchesAlone) {
  const struct {
    const char* text;
    const char* shown;
  } kCases[] = {
      {"plain ASCII: \"a.wad\"", "plain ASCII: \"a.wad\""},
      // an entry's name before its reason, unquoted
      {"\xDF\xF9\xE8\xEA/\xEA\xE8\xF0\xEF\xE8\xF7.txt: data error",
       "\xD0\xAF\xD1\x89\xD0\xB8\xD0\xBA/\xD0\xBA\xD0\xB8\xD1\x80\xD0\xBF\xD0\xB8\xD1\x87.txt: data error"},
      // a file name of the command line, UTF-8 already
      {"cannot read \"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD1\x8B.wad\": Input/output error",
       "cannot read \"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD1\x8B.wad\": Input/output error"},
      // both in one line: the UTF-8 name stays, the Windows-1251 one is converted
      {"warning: \"\xD0\x9A\xC3\xA9\" is written as \"\xCA?\" in Windows-1251",
       "warning: \"\xD0\x9A\xC3\xA9\" is written as \"\xD0\x9A?\" in Windows-1251"},
      // Ukrainian capitals, whose first pair looks like UTF-8 but the whole does not
      {"\"\xC2\xB2\xC4\xC5\xCE\"", "\"\xD0\x92\xD0\x86\xD0\x94\xD0\x95\xD0\x9E\""},
      {"\"\"", "\"\""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(MessageToUtf8(c.text), c.shown) << c.text;
}

TEST(Console, LegacyFailureLinesStayOffATerminalOnly) {
  for (const bool terminal : {false, true}) {
    TStringConsole console;
    console.FTerminal = terminal;
    console.LegacyFailureLine("wtf?!");
    EXPECT_EQ(console.FOut, terminal ? "" : "wtf?!\n");
    TQuietConsole quiet(console);
    EXPECT_EQ(quiet.OutIsTerminal(), terminal);
  }
}

}  // namespace
}  // namespace pakmill
