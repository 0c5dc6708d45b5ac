// FindFile answers from an index: it must give exactly what a scan from the last entry gives
// (case-insensitive under the Windows-1251 rules, the later of two equal entries), and stay right
// while entries are added, removed or cleared.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fake_volume.h"
#include "sfs/sfs.h"
#include "shared/utils.h"

namespace pakmill {
namespace {

using testing::FakeArchive;
using testing::TFakeEntry;
using testing::TFakeVolume;

// What FindFile has to answer: the last entry whose path and name match.
int32_t ScanFind(TSFSVolume& vol, std::string_view path, std::string_view name) {
  for (int32_t i = vol.GetFileCount() - 1; i >= 0; --i) {
    const TSFSFileInfo* f = vol.GetFile(i);
    if (f != nullptr && StrEquCI1251(f->Path(), path) && StrEquCI1251(f->Name(), name)) return i;
  }
  return -1;
}

void Rename(TSFSFileInfo& f, std::string path, std::string name) {
  f.FPath = std::move(path);
  f.FName = std::move(name);
}

struct TMounted {
  explicit TMounted(const std::vector<TFakeEntry>& entries)
      : st(FakeArchive(entries)), vol(std::make_unique<TFakeVolume>("", &st)) {
    vol->DoDirectoryRead();
  }
  TMemoryStream st;
  std::unique_ptr<TFakeVolume> vol;
};

TEST(FindFileIndex, CaseDuplicatesAndCyrillicPairs) {
  TMounted m({{"maps/", "Level1.dat", "1"},
              {"MAPS/", "level1.DAT", "2"},    // the same entry again: this one wins
              {"", "\xC0\xA8.txt", "3"},        // capital A, capital IO
              {"", "\x80", "4"},                // DJE, no lower-case partner under these rules
              {"ab/", "c", "5"},
              {"", "\xB2\xA1\xAA\xAF", "6"}});  // the four other Ukrainian/Belarusian capitals
  struct {
    const char* path;
    const char* name;
    int32_t want;
  } const kCases[] = {
      {"maps/", "level1.dat", 1},
      {"Maps/", "LEVEL1.dat", 1},
      {"", "level1.dat", -1},
      {"maps//", "level1.dat", -1},            // paths must match the stored form
      {"", "\xE0\xB8.txt", 2},                 // small a, small io
      {"", "\xE0\xA8.TXT", 2},
      {"", "\x90", -1},                        // small dje is no partner of DJE here
      {"", "\x80", 3},
      {"a", "b/c", -1},                        // no key collision across the path/name border
      {"ab/", "C", 4},
      {"", "\xB3\xA2\xBA\xBF", 5},
      {"", "", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + "|" + c.name);
    EXPECT_EQ(m.vol->FindFile(c.path, c.name), c.want);
    EXPECT_EQ(ScanFind(*m.vol, c.path, c.name), c.want);
  }
}

TEST(FindFileIndex, FollowsAddRemoveAndClear) {
  TMounted m({{"d/", "a", "1"}, {"d/", "b", "2"}, {"d/", "A", "3"}});
  ASSERT_EQ(m.vol->FindFile("d/", "a"), 2);

  // The later duplicate goes: the earlier one answers again.
  m.vol->RemoveFile(*m.vol->GetFile(2));
  EXPECT_EQ(m.vol->FindFile("d/", "a"), 0);
  EXPECT_EQ(m.vol->FindFile("d/", "b"), 1);

  // Removing the first entry shifts the others down.
  m.vol->RemoveFile(*m.vol->GetFile(0));
  EXPECT_EQ(m.vol->FindFile("d/", "a"), -1);
  EXPECT_EQ(m.vol->FindFile("d/", "b"), 0);

  // A new entry after a look-up is found, and wins over an older equal one.
  TSFSFileInfo& added = m.vol->AddFile();
  Rename(added, "D/", "B");
  EXPECT_EQ(m.vol->FindFile("d/", "b"), 1);

  // Renamed in place: the caller says so, and the index follows.
  Rename(added, "D/", "z");
  m.vol->InvalidateIndex();
  EXPECT_EQ(m.vol->FindFile("d/", "b"), 0);
  EXPECT_EQ(m.vol->FindFile("d/", "Z"), 1);

  m.vol->Clear();
  EXPECT_EQ(m.vol->FindFile("d/", "b"), -1);
  EXPECT_EQ(m.vol->GetFileCount(), 0);
}

// A stale hit is never returned: an entry renamed without InvalidateIndex is not found under its
// old name.
TEST(FindFileIndex, RenamedEntryIsNotFoundUnderItsOldName) {
  TMounted m({{"", "old", "1"}});
  ASSERT_EQ(m.vol->FindFile("", "old"), 0);
  Rename(*m.vol->GetFile(0), "", "new");
  EXPECT_EQ(m.vol->FindFile("", "old"), -1);
  EXPECT_EQ(m.vol->FindFile("", "new"), 0);
}

// Random volumes with many duplicates in mixed case, random edits between look-ups: the index
// and the scan agree on every query.
TEST(FindFileIndex, AgreesWithAScanUnderRandomEdits) {
  std::mt19937 rng(7);
  const char* const kPaths[] = {"", "a/", "A/", "a/b/", "\xC0/", "\xE0/"};
  const char* const kNames[] = {"x", "X", "y", "\xC1\xE2", "\xE1\xC2", "\xA8", "\xB8", "\x80", "\x90"};
  auto pick = [&](const auto& arr) { return arr[rng() % std::size(arr)]; };
  for (int round = 0; round < 20; ++round) {
    std::vector<TFakeEntry> entries;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) entries.push_back({pick(kPaths), pick(kNames), "d"});
    TMounted m(entries);
    for (int step = 0; step < 60; ++step) {
      const uint32_t op = rng() % 10;
      if (op == 0 && m.vol->GetFileCount() > 0) {
        m.vol->RemoveFile(*m.vol->GetFile(static_cast<int32_t>(rng() % m.vol->GetFileCount())));
      } else if (op == 1) {
        Rename(m.vol->AddFile(), pick(kPaths), pick(kNames));
      }
      const char* path = pick(kPaths);
      const char* name = pick(kNames);
      SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step);
      ASSERT_EQ(m.vol->FindFile(path, name), ScanFind(*m.vol, path, name));
    }
  }
}

// A listing of tens of thousands of entries, names alike but for a digit or their case, some
// twice: every name, its other case and names that are not there are answered as a scan
// answers them, and the path and name split where the entry's own split is.
TEST(FindFileIndex, AgreesWithAScanOnALargeListing) {
  std::vector<TFakeEntry> entries;
  for (int i = 0; i < 30000; ++i) {
    const int n = i % 25000;  // the last 5,000 again, in another case: the later wins
    entries.push_back({"dir" + std::to_string(n % 7) + "/", "tex" + std::to_string(n) + (i % 3 == 0 ? ".TGA" : ".tga"), "d"});
  }
  TMounted m(entries);
  std::mt19937 rng(11);
  for (int q = 0; q < 1000; ++q) {
    const int i = static_cast<int>(rng() % 32000);  // some beyond the listing
    const std::string path = "DIR" + std::to_string(i % 7) + "/";
    for (const std::string& name : {"tex" + std::to_string(i) + ".tga", "TEX" + std::to_string(i) + ".Tga"}) {
      ASSERT_EQ(m.vol->FindFile(path, name), ScanFind(*m.vol, path, name)) << path << name;
    }
    // The same bytes cut elsewhere between path and name are another entry.
    ASSERT_EQ(m.vol->FindFile("", path + "tex" + std::to_string(i) + ".tga"), -1);
  }
}

}  // namespace
}  // namespace pakmill
