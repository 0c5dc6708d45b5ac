/*
 * Checks how entries sharing a name are counted and reported. NameShareCounts gives each entry the
 * size of its group, and WarnOfSharedNames prints one line per group on the error output.
 */
#include "pakmill/collisions.h"

#include <gtest/gtest.h>

namespace pakmill {
namespace {

TEST(NameShareCounts, NamesMatchAsALookUpMatchesThem) {
  const std::vector<std::string> names = {"t/x.png", "Readme.txt", "T/X.PNG", "README.TXT", "a", "\xC0.txt",
                                          "\xE0.txt", "t/x.png.txt"};
  // Case is ignored for the Windows-1251 letters 0xC0 and 0xE0 as well as for ASCII, but the
  // extension counts: "t/x.png.txt" stands alone.
  EXPECT_EQ(NameShareCounts(names), (std::vector<int64_t>{2, 2, 2, 2, 1, 2, 2, 1}));
}

TEST(WarnOfSharedNames, OneWarningPerSharedNameInTheOrderTheyFirstOccur) {
  std::vector<TFileInfo> files(6);
  const char* names[] = {"t/x.png", "b.txt", "t/x.png", "Readme.txt", "t/x.png", "README.TXT"};
  for (size_t i = 0; i < files.size(); ++i) files[i].name = names[i];
  TStringConsole console;
  WarnOfSharedNames(files, console);
  EXPECT_EQ(console.FErr,
            "pakmill: warning: 3 entries are written as \"t/x.png\"; a look-up by name finds only the last\n"
            "pakmill: warning: 2 entries are written as \"Readme.txt\" (in different case); a look-up by name finds "
            "only the last\n");
  EXPECT_EQ(console.FOut, "");

  std::vector<TFileInfo> unicode(2);
  unicode[0].name = unicode[1].name = "\xCF?.txt";
  unicode[0].unicodeName = "\xD0\x9F\xC3\xA9.txt";
  // The console collects text, so a new one is needed to compare this warning alone. It must show
  // the Unicode name, not the lossy one.
  console = TStringConsole();
  WarnOfSharedNames(unicode, console);
  EXPECT_EQ(console.FErr,
            "pakmill: warning: 2 entries are written as \"\xD0\x9F\xC3\xA9.txt\"; a look-up by name finds only the "
            "last\n");
}

}  // namespace
}  // namespace pakmill
