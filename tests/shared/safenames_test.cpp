// The rules that keep written names inside the extraction folder.
#include "shared/safenames.h"

#include <gtest/gtest.h>

#include <string>

namespace pakmill {
namespace {

// A dot segment is made of dots and spaces only and has at least one dot, so "  " and "a." do not
// count.
TEST(SafeNames, DotSegments) {
  for (const char* s : {".", "..", "...", ". .", ".. ", " ..", " . "}) EXPECT_TRUE(IsDotSegment(s)) << s;
  for (const char* s : {"", " ", "  ", "a.", "..a", ".hidden", "a b"}) EXPECT_FALSE(IsDotSegment(s)) << s;
}

TEST(SafeNames, FolderPathLosesDotSegmentsAndADrive) {
  const std::pair<const char*, const char*> kCases[] = {
      {"", ""},
      {"a/b/", "a/b/"},
      {"/a//b/", "a/b/"},
      {"../../x/", "x/"},
      {".../a/. ./b/.. /", "a/b/"},
      {"C:/x/", "x/"},
      {"c:x/", "x/"},
      {"C:D:/x/", "x/"},
      {"a/C:/", "a/C:/"},  // only at the start
      {"ab:/", "ab:/"},    // not a drive
      {"1:/", "1:/"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(SafeFolderPath(in), want) << in;
}

TEST(SafeNames, ControlBytesBecomeUnderscores) {
  // The length is given because the text has a NUL inside; without it the string would be just
  // "a".
  const std::string in("a\0b\x01\x1f\x7f\x80 .txt", 12);
  EXPECT_TRUE(HasControlBytes(in));
  EXPECT_EQ(ReplaceControlBytes(in), "a_b__\x7f\x80 .txt");  // DEL and high bytes are characters
  EXPECT_FALSE(HasControlBytes("plain \x7f\xff"));
}

TEST(SafeNames, SafeEntryName) {
  for (const char* s : {"a", "a/b.txt", "a b/c d", ".hidden/x", "a./b", "ab:c", "a/C:b", "\xCF\xF0.txt"}) {
    EXPECT_TRUE(IsSafeEntryName(s)) << s;
  }
  // The doubled slashes, dot segments and leading drives that SafeFolderPath removes make a name
  // fail here. "a./b" and "ab:c" pass above because a segment may end in a dot and a drive is a
  // single letter.
  for (const char* s : {"", "/a", "a//b", "a/", "../a", "a/../b", "a/.../b", "a/. ./b", "a/..", "C:a", "c:/a",
                        "a\\b", "a\x01b", "a\x1b[2J"}) {
    EXPECT_FALSE(IsSafeEntryName(s)) << s;
  }
  EXPECT_FALSE(IsSafeEntryName(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace pakmill
