// The volume base: directory normalisation, look-up by path and name, opening by name.
#include <gtest/gtest.h>

#include "fake_volume.h"
#include "sfs/sfs.h"
#include "sfs/sfs_internal.h"

namespace pakmill::testing {
namespace {

// The volume keeps a plain pointer to the stream, so the stream is declared first and destroyed
// last. Moving the struct is fine: the objects stay where they are on the heap and the pointer
// remains valid.
struct TMounted {
  std::unique_ptr<TMemoryStream> st;
  std::unique_ptr<TFakeVolume> vol;
};

TMounted Mount(const std::vector<TFakeEntry>& entries, std::string fileName = "") {
  TMounted m;
  m.st = std::make_unique<TMemoryStream>(FakeArchive(entries));
  m.vol = std::make_unique<TFakeVolume>(std::move(fileName), m.st.get());
  m.vol->DoDirectoryRead();
  return m;
}

std::string ReadText(TStream& st) {
  const auto bytes = ReadAll(st);
  return std::string(bytes.begin(), bytes.end());
}

TEST(VolumeDirectory, NormalisesPathsAndNames) {
  struct TCase {
    const char* path;
    const char* name;
    const char* wantPath;
    const char* wantName;
  };
  // Path and name are joined and split again at the last delimiter: "p" with "q\r/s" gives
  // "p/q/r/" and "s". The field matters as well, since "a./b" becomes "ab/" as a path but "a/" and
  // "b" when it arrives as a name.
  const TCase kCases[] = {
      {"", "\\Maps\\Level1.dat", "Maps/", "Level1.dat"},
      {"", "dir/", "dir/", ""},
      {"\\a\\", "b", "a/", "b"},
      {"a", "b", "a/", "b"},
      {"p", "q\\r/s", "p/q/r/", "s"},
      {"", "/x", "", "x"},  // a lone leading delimiter adds nothing to the path
      {"./a//b", "n", "a/b/", "n"},
      {"", "./x", "", "x"},
      {"", "a./b", "a/", "b"},
      {"a./b", "n", "ab/", "n"},
      {"", "../x", "", "x"},  // no parent references: ".." is not special, and "./" goes
      {"", ".../x", "", "x"},   // segments of dots and spaces read as ".." on Windows
      {". . /y", "n", "y/", "n"},
      {"a/... /", "n", "a/", "n"},
      {"", "C:\\x.txt", "", "x.txt"},  // a drive goes like a leading delimiter
      {"c:/d/", "n", "d/", "n"},
      {"/C:D:e", "n", "e/", "n"},
      {"", "\\C:x", "", "x"},
      {"ab:/", "n", "ab:/", "n"},  // not a drive
      {"a/", "C:n", "a/", "C:n"},  // not at the start
      {"../x", "n", ".x/", "n"},
      {"", "../../evil.txt", "", "evil.txt"},  // never a path that climbs out of the root
  };
  std::vector<TFakeEntry> entries;
  for (const auto& c : kCases) entries.push_back({c.path, c.name, "d"});
  const TMounted m = Mount(entries);
  // Results are matched to rows by index, so a single dropped entry would shift every row after
  // it. The count is therefore asserted before the loop.
  ASSERT_EQ(m.vol->GetFileCount(), static_cast<int32_t>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(std::string(kCases[i].path) + " | " + kCases[i].name);
    const TSFSFileInfo* f = m.vol->GetFile(static_cast<int32_t>(i));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Path(), kCases[i].wantPath);
    EXPECT_EQ(f->Name(), kCases[i].wantName);
    EXPECT_EQ(f->FOwner, m.vol.get());
  }
}

TEST(VolumeDirectory, DropsEntriesWithNeitherPathNorName) {
  // "/" and "./" are not empty as given but normalise to an empty path, so the check for a missing
  // path and name has to follow the normalisation. One of the four entries remains.
  const TMounted m = Mount({{"", "", "x"}, {"/", "", "y"}, {"", "keep", "z"}, {"./", "", "w"}});
  ASSERT_EQ(m.vol->GetFileCount(), 1);
  EXPECT_EQ(m.vol->GetFile(0)->Name(), "keep");
}

TEST(VolumeDirectory, ExpandsTheFileNameToAnAbsolutePath) {
  // A relative name is appended directly to CurrentDir(), which therefore ends in a delimiter, and
  // backslashes become "/". An empty name stays empty: it marks a volume without a disk file and
  // must not turn into the current directory.
  EXPECT_EQ(Mount({}, "sub\\x.fake").vol->FFileName, sfs::internal::CurrentDir() + "sub/x.fake");
  EXPECT_EQ(Mount({}, "/abs/x.fake").vol->FFileName, "/abs/x.fake");
  EXPECT_EQ(Mount({}, "").vol->FFileName, "");
}

TEST(VolumeDirectory, IndexBoundsAndRemoval) {
  const TMounted m = Mount({{"", "a", "1"}, {"", "b", "2"}, {"", "c", "3"}});
  EXPECT_EQ(m.vol->GetFile(-1), nullptr);
  EXPECT_EQ(m.vol->GetFile(3), nullptr);
  EXPECT_EQ(m.vol->OpenFileByIndex(3), nullptr);
  // Removal closes the gap, so "c" moves from index 2 to 1. Indices taken before a removal are no
  // longer valid for the entries behind it.
  m.vol->RemoveFile(*m.vol->GetFile(1));
  ASSERT_EQ(m.vol->GetFileCount(), 2);
  EXPECT_EQ(m.vol->GetFile(1)->Name(), "c");
  m.vol->Clear();
  EXPECT_EQ(m.vol->GetFileCount(), 0);
}

TEST(VolumeOpen, FindsEntriesCaseInsensitively) {
  // 0xCA 0xE0 0xF0 0xF2 0xE0 = "Karta" in Windows-1251; upper-cased 0xCA 0xC0 0xD0 0xD2 0xC0.
  const TMounted m = Mount({{"", "\\Maps\\Level1.dat", "level"}, {"\xCA\xE0\xF0\xF2\xE0", "x", "cyr"}});
  for (const char* name : {"Maps/Level1.dat", "MAPS/LEVEL1.DAT", "/maps/level1.dat", "\\Maps\\Level1.dat"}) {
    SCOPED_TRACE(name);
    auto st = m.vol->OpenFileEx(name);
    EXPECT_EQ(ReadText(*st), "level");
  }
  EXPECT_EQ(ReadText(*m.vol->OpenFileEx("\xCA\xC0\xD0\xD2\xC0/X")), "cyr");
  // FindFile wants the directory with its closing delimiter and matches it in full, ignoring case.
  // An empty path means the root here, not any directory, so the second look-up misses.
  EXPECT_EQ(m.vol->FindFile("maps/", "level1.dat"), 0);
  EXPECT_EQ(m.vol->FindFile("", "Level1.dat"), -1);
}

TEST(VolumeOpen, DoesNotNormaliseTheRequestedPath) {
  const TMounted m = Mount({{"Maps", "Level1.dat", "level"}});
  // One leading delimiter is accepted, as the test above shows, but a second one is not. Stored
  // paths are normalised and requests are not, so "Maps//" or "./Maps/" differs from the stored
  // "Maps/" and misses.
  for (const char* name : {"Maps//Level1.dat", "./Maps/Level1.dat", "Level1.dat", "Maps/", "//Maps/Level1.dat"}) {
    SCOPED_TRACE(name);
    try {
      m.vol->OpenFileEx(name);
      ADD_FAILURE() << "opened";
    } catch (const ESFSError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("file not found: \"") + name + "\"");
    }
  }
}

TEST(VolumeOpen, TheLaterOfTwoEqualEntriesWins) {
  // The second entry carries its path inside the name, so after normalising both are a/b apart
  // from case. Both remain listed, and the repeated open shows that the choice does not alternate.
  const TMounted m = Mount({{"a", "b", "first"}, {"", "A/B", "second"}});
  ASSERT_EQ(m.vol->GetFileCount(), 2);
  EXPECT_EQ(ReadText(*m.vol->OpenFileEx("a/b")), "second");
  EXPECT_EQ(ReadText(*m.vol->OpenFileEx("a/b")), "second");
}

}  // namespace
}  // namespace pakmill::testing
