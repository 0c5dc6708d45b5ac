// The virtual naming scheme: full names, data-file names, virtual names, path normalisation and
// the directory macros.
#include <gtest/gtest.h>

#include "sfs/sfs.h"
#include "sfs/sfs_internal.h"

namespace pakmill::sfs::internal {
namespace {

// Checks, mostly by tables of input and expected result, the string functions that take archive
// names apart and bring paths into one form. A full name is split at double colons into data file
// and entry; a data-file name is split further into prefix, file and virtual name. Path
// normalisation is tested twice, by chosen examples and by trying every short path. The tests
// share no state and can run in any order.
TEST(SplitFName, SplitsAtTheLastDoubleColon) {
  struct TCase {
    const char* in;
    const char* dataFile;
    const char* fileName;
  };
  // Text without a double colon is all file name and leaves the data file empty. In a:::b the last
  // pair starts at index 2, so one colon stays with the data file.
  const TCase kCases[] = {
      {"a.wad::b.wad::c/d.txt", "a.wad::b.wad", "c/d.txt"},
      {"a.wad::", "a.wad", ""},
      {"readme.txt", "", "readme.txt"},
      {"::x", "", "x"},
      {"a:::b", "a:", "b"},
      {"zip:C:\\a.wad::m/x", "zip:C:\\a.wad", "m/x"},
      {":", "", ":"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const TSplitFName r = SplitFName(c.in);
    EXPECT_EQ(r.dataFile, c.dataFile);
    EXPECT_EQ(r.fileName, c.fileName);
  }
}

TEST(ExtractVirtName, TakesTheTextAfterTheLastSingleBar) {
  struct TCase {
    const char* in;
    const char* virtualName;
    const char* rest;
  };
  const TCase kCases[] = {
      {"a.wad|x", "x", "a.wad"},
      {"dir|name", "name", "dir"},
      {"a.wad", "a.wad", "a.wad"},
      {"zip:a.wad", "zip:a.wad", "zip:a.wad"},   // the scan stops at the colon
      {"a||b", "a||b", "a|b"},                   // an escaped bar; the name is the whole argument
      {"a|b||c", "b|c", "a"},                    // escapes after the separator are undone
      {"x|zip:y", "x|zip:y", "x|zip:y"},         // a colon after the bar ends the scan first
      {"|abc", "|abc", "|abc"},                  // the first byte is never a separator
      {"a|", "", "a"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // The function cuts its argument down to the rest, so it gets a copy here and must run before
    // arg is compared. Without a separator the name comes back untouched while arg still loses its
    // escapes, as in a||b.
    std::string arg = c.in;
    EXPECT_EQ(ExtractVirtName(arg), c.virtualName);
    EXPECT_EQ(arg, c.rest);
  }
}

TEST(SplitDataName, FindsPrefixFileAndVirtualName) {
  struct TCase {
    const char* in;
    const char* prefix;
    const char* dataFile;
    const char* virtualName;
  };
  // A prefix needs at least three characters before the colon, which keeps drive letters out:
  // index 3 in abc:d makes one, index 2 in ab:c does not. Without a bar the virtual name is the
  // whole text, prefix included.
  const TCase kCases[] = {
      {"C:\\games\\a.wad", "", "C:\\games\\a.wad", "C:\\games\\a.wad"},  // a drive letter
      {"zip:a.wad", "zip", "a.wad", "zip:a.wad"},
      {"ab:c", "", "ab:c", "ab:c"},  // the colon is at the third position: no prefix
      {"abc:d", "abc", "d", "abc:d"},
      {"kvwad:dir/a.wad|mem", "kvwad", "dir/a.wad", "mem"},
      {"/tmp/a.wad|v", "", "/tmp/a.wad", "v"},
      {" -- memwad 3 -- ", "", " -- memwad 3 -- ", " -- memwad 3 -- "},
      {"a||b", "", "a|b", "a||b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const TSplitDataName r = SplitDataName(c.in);
    EXPECT_EQ(r.prefix, c.prefix);
    EXPECT_EQ(r.dataFile, c.dataFile);
    EXPECT_EQ(r.virtualName, c.virtualName);
  }
}

TEST(GetLastVirtualName, IsTheVirtualNameOfTheLastPiece) {
  // An empty last piece does not count, so a.wad:: answers a.wad, and a virtual name on an earlier
  // piece is ignored.
  const std::pair<const char*, const char*> kCases[] = {
      {"x.wad", "x.wad"},       {"x.wad::y.wad|v", "v"}, {"a.wad::b.wad|x", "x"},
      {"a.wad::", "a.wad"},     {"a::b::c", "c"},        {"zip:a.wad", "zip:a.wad"},
      {"a.wad|v::b.wad", "b.wad"}, {"", ""},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sfsGetLastVirtualName(in), want);
  }
}

struct TNormalizeCase {
  const char* in;
  const char* want;
};
class NormalizePathTest : public ::testing::TestWithParam<TNormalizeCase> {};

TEST_P(NormalizePathTest, Normalizes) { EXPECT_EQ(NormalizePath(GetParam().in), GetParam().want) << GetParam().in; }

// The odd results come from each ./ being dropped, even at the end of a longer segment: a./b
// becomes ab, and ../x keeps one dot. In x/../../y two dots are left and join the y, giving
// x/..y/, while in x/../..//y they stand alone as a parent reference and go.
INSTANTIATE_TEST_SUITE_P(
    Examples, NormalizePathTest,
    ::testing::Values(TNormalizeCase{"./a//b", "a/b/"}, TNormalizeCase{"/a", "a/"}, TNormalizeCase{"a/./b", "a/b/"},
                      TNormalizeCase{"a./b", "ab/"}, TNormalizeCase{"../x", ".x/"}, TNormalizeCase{"", ""},
                      TNormalizeCase{"/", ""}, TNormalizeCase{"\\\\a\\b\\", "a/b/"}, TNormalizeCase{".", ""},
                      TNormalizeCase{"a/.", "a/"}, TNormalizeCase{"maps/", "maps/"},
                      TNormalizeCase{".hidden/x", ".hidden/x/"}, TNormalizeCase{"a../b", "a.b/"},
                      // "../../" would collapse into a parent reference: such segments go
                      TNormalizeCase{"../../", ""}, TNormalizeCase{"../..//x", "x/"},
                      TNormalizeCase{"x/../..//y", "x/y/"}, TNormalizeCase{"x/../../y", "x/..y/"}));

TEST(NormalizePath, AlwaysGivesTheStoredForm) {
  // Every path over the troublesome characters: empty or segments ending in "/", no leading
  // "/", no empty segment, no parent reference.
  const char kAlphabet[] = {'.', '/', '\\', 'a'};
  for (int len = 0; len <= 7; ++len) {
    int combos = 1;
    for (int i = 0; i < len; ++i) combos *= 4;
    for (int n = 0; n < combos; ++n) {
      std::string in;
      // n is read as len digits in base 4, lowest first: for len 2 and n 6 the digits are 2 and 1,
      // a backslash and a slash. Length 7 alone gives 16384 paths.
      for (int i = 0, v = n; i < len; ++i, v /= 4) in.push_back(kAlphabet[v % 4]);
      const std::string out = NormalizePath(in);
      SCOPED_TRACE(in + " -> " + out);
      if (out.empty()) continue;
      ASSERT_EQ(out.back(), '/');
      ASSERT_NE(out.front(), '/');
      ASSERT_EQ(out.find("//"), std::string::npos);
      ASSERT_EQ(out.find('\\'), std::string::npos);
      // rfind with position 0 looks only at the start, so this and the next check reject a whole
      // .. segment but let a name such as a.. through.
      ASSERT_NE(out.rfind("../", 0), 0u);
      ASSERT_EQ(out.find("/../"), std::string::npos);
    }
  }
}

TEST(ReplacePathDelims, ReplacesBothDelimiters) {
  EXPECT_EQ(sfsReplacePathDelims("a\\b/c", '/'), "a/b/c");
  EXPECT_EQ(sfsReplacePathDelims("a\\b/c", '|'), "a|b|c");
  EXPECT_EQ(sfsReplacePathDelims("abc", '/'), "abc");
}

TEST(ExpandDirName, ExpandsTheKnownMacros) {
  const std::string cwd = CurrentDir();
  const std::string exe = ExeDir();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(cwd.back(), '/');
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.back(), '/');
  // The expected values are built from the directories found at run time, as these differ by
  // machine. Unknown and unclosed macros stay as plain text.
  const std::pair<std::string, std::string> kCases[] = {
      {"<tmp>/x", "<tmp>/x"},
      {"/plain/dir", "/plain/dir"},
      {"<currentdir>", cwd},
      {"<exedir>/data", exe + "/data"},  // the program's directory ends in "/": doubled, and kept
      {"<currentdir><exedir>", cwd + exe},
      {"a<CurrentDir>b", "a<CurrentDir>b"},  // exact, case-sensitive
      {"<currentdir", "<currentdir"},
      {"x<", "x<"},
      {"", ""},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sfsExpandDirName(in), want);
  }
}

}  // namespace
}  // namespace pakmill::sfs::internal
