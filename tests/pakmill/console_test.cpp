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

}  // namespace
}  // namespace pakmill
