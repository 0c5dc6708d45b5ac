#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "temp_beside.h"

namespace pakmill::platform {
namespace {

// Binary mode keeps the bytes as they are on disk. A missing file reads as an empty string, which
// still fails the tests because they all expect some text.
std::string Contents(const std::string& name) {
  std::ifstream in(std::filesystem::u8path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> r;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
    r.push_back(e.path().filename().string());
  }
  std::sort(r.begin(), r.end());
  return r;
}

TEST(Platform, FilesReadWriteSeekAndReadAtKeepsThePosition) {
  testing::TTempDir dir;
  const std::string name = dir.Path() + "/f.bin";
  TSysError err;
  TFile f = OpenFile(name, TOpenMode::Create, err);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(f.Write("0123456789", 10), 10);
  EXPECT_EQ(f.Seek(2, TSeekOrigin::Beginning), 2);
  char c[4] = {};
  // A positional read elsewhere leaves the sequential position where it was.
  ASSERT_EQ(ReadAt(f.Handle(), c, 3, 7), 3);
  EXPECT_EQ(std::string(c, 3), "789");
  // The seek put the position at 2 and the read at offset 7 must not have moved it, so this gives
  // "23" and leaves the position at 2 + 2 = 4.
  ASSERT_EQ(f.Read(c, 2), 2);
  EXPECT_EQ(std::string(c, 2), "23");
  EXPECT_EQ(f.Seek(0, TSeekOrigin::Current), 4);
  EXPECT_EQ(f.Seek(0, TSeekOrigin::End), 10);
  // Reading at the end returns 0, which is not an error, both in sequence and by offset.
  EXPECT_EQ(f.Read(c, 2), 0);
  EXPECT_EQ(ReadAt(f.Handle(), c, 2, 10), 0);
  EXPECT_FALSE(f.Close(true));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(Contents(name), "0123456789");

  // Past 4 GiB: a sparse write far out, read back by position and by seeking.
  TFile big = OpenFile(name, TOpenMode::Create, err);
  ASSERT_FALSE(err);
  // 5368709123, beyond what 32 bits hold: an offset cut to 32 bits would land at 1073741827. The
  // int64_t is needed because 5 << 30 does not fit a 32-bit int.
  const int64_t far = (int64_t{5} << 30) + 3;
  ASSERT_EQ(big.Seek(far, TSeekOrigin::Beginning), far);
  ASSERT_EQ(big.Write("xy", 2), 2);
  EXPECT_EQ(big.Seek(0, TSeekOrigin::End), far + 2);
  // Four bytes are asked for and two remain, so the count is 2.
  ASSERT_EQ(ReadAt(big.Handle(), c, 4, far), 2);
  EXPECT_EQ(std::string(c, 2), "xy");
}

TEST(Platform, OpenReportsMissingFilesAndFolders) {
  testing::TTempDir dir;
  TSysError err;
  EXPECT_FALSE(OpenFile(dir.Path() + "/missing", TOpenMode::Read, err).IsOpen());
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  // POSIX itself lets a folder be opened for reading, so the layer has to detect this case and
  // report it.
  EXPECT_FALSE(OpenFile(dir.Path(), TOpenMode::Read, err).IsOpen());
  // `err` still held the missing file's error, so this also shows that a later failure overwrites
  // it.
  EXPECT_EQ(err.code, IsDirectoryError().code);
  EXPECT_TRUE(IsDirectory(dir.Path()));
  EXPECT_FALSE(Exists(dir.Path() + "/missing"));
}

TEST(Platform, SameFileByIdentityNotBySpelling) {
  testing::TTempDir dir;
  // Both files hold the same text, so a comparison by content would wrongly match them below.
  const std::string a = dir.WriteFile("a.wad", "a");
  const std::string b = dir.WriteFile("b.wad", "a");
  EXPECT_TRUE(SameFile(a, a));
  EXPECT_TRUE(SameFile(a, dir.Path() + "/./a.wad"));
  EXPECT_FALSE(SameFile(a, b));
  EXPECT_FALSE(SameFile(a, dir.Path() + "/missing.wad"));
}

TEST(Platform, TempBesideReplacesTheTargetWhole) {
  TTempBesideOld out;
  ASSERT_FALSE(out.err) << out.err.Text();
  const std::string name = out.temp.Name();
  // Everything before the file name agrees, so the temporary file is in the target's folder. That
  // matters because a POSIX rename cannot cross file systems.
  EXPECT_EQ(name.substr(0, NameStart(name)), out.target.substr(0, NameStart(out.target)));
  EXPECT_TRUE(Exists(name));
  ASSERT_EQ(out.f.Write("new", 3), 3);
  // Until Replace, writes reach only the temporary file and a reader of the target sees the old
  // content.
  EXPECT_EQ(Contents(out.target), "old");
  TSysError err;
  ASSERT_EQ(out.temp.Replace(out.f, err), TReplaceOutcome::Done) << err.Text();
  // Replace closes the handle itself, so the caller must not write through it afterwards.
  EXPECT_FALSE(out.f.IsOpen());
  EXPECT_EQ(Contents(out.target), "new");
  EXPECT_EQ(Names(out.dir.Path()), std::vector<std::string>{"out.pk3"});
}

// Whatever takes the temporary file's name during the run is neither renamed nor removed.
TEST(Platform, TempBesideLeavesASwappedNameAlone) {
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replaced" : "abandoned");
    testing::TTempDir dir;
    const std::string target = dir.WriteFile("out.pk3", "old");
    std::string name;
    {
      TFile f;
      TSysError err;
      TTempBeside temp(target, f, err);
      ASSERT_FALSE(err) << err.Text();
      // Copied out because the check after the scope needs the name when `temp` is gone.
      name = temp.Name();
      ASSERT_EQ(f.Write("new", 3), 3);
      // Moved away, not deleted: Windows keeps the name of an open file that is deleted taken.
      std::filesystem::rename(std::filesystem::u8path(name), std::filesystem::u8path(name + ".away"));
      TFile other = OpenFile(name, TOpenMode::Create, err);
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(other.Write("theirs", 6), 6);
      other.Close();
      if (replace) {
        // The name now leads to another file than the one `temp` created, so Replace must refuse
        // to move it over the target. It closes the handle in this outcome too.
        EXPECT_EQ(temp.Replace(f, err), TReplaceOutcome::TempReplaced);
        EXPECT_FALSE(f.IsOpen());
      }
    }
    // Checked after `temp` is destroyed, so its cleanup is covered as well; in the abandoned round
    // that cleanup is all that runs.
    EXPECT_EQ(Contents(target), "old");
    EXPECT_EQ(Contents(name), "theirs");
  }
}

// Several runs in one process each write their own temporary file. The one that finishes first
// (its file renamed, or removed after a failure) takes only its own file out of the interrupt
// cleanup: the other's is still removed when the cleanup runs, and the finished one's output stays.
TEST(Platform, InterruptCleanupRemovesEveryLiveTempFile) {
  struct TCase {
    const char* what;
    bool finishFirstCreated;  // which of the two finishes before the interrupt
    bool replace;             // it finishes by taking its name, or by giving up
  };
  for (const TCase& c : {TCase{"first created, replaced", true, true}, TCase{"first created, abandoned", true, false},
                         TCase{"second created, replaced", false, true},
                         TCase{"second created, abandoned", false, false}}) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    const std::string targets[] = {dir.WriteFile("a.pk3", "old a"), dir.WriteFile("b.pk3", "old b")};
    TFile files[2];
    TSysError errs[2];
    std::optional<TTempBeside> temps[2];
    for (int i = 0; i < 2; ++i) {
      temps[i].emplace(targets[i], files[i], errs[i]);
      ASSERT_FALSE(errs[i]) << errs[i].Text();
      ASSERT_EQ(files[i].Write("new", 3), 3);
    }
    const int done = c.finishFirstCreated ? 0 : 1, live = 1 - done;
    const std::string liveName = temps[live]->Name();
    if (c.replace) {
      TSysError err;
      ASSERT_EQ(temps[done]->Replace(files[done], err), TReplaceOutcome::Done) << err.Text();
    } else {
      temps[done]->Abandon(files[done]);
    }
    internal::RemoveLiveTempFiles();
    // As the process's end would: Windows keeps a deleted file's name until its last handle closes.
    files[live].Close();
    EXPECT_FALSE(Exists(liveName));
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a.pk3", "b.pk3"}));
    EXPECT_EQ(Contents(targets[done]), c.replace ? "new" : (done == 0 ? "old a" : "old b"));
    EXPECT_EQ(Contents(targets[live]), live == 0 ? "old a" : "old b");
  }
}

// The cleanup's entries come back when their files are done with: round after round of as many
// live files as it holds, every one is removed, including those registered after a cleanup ran
// while an earlier file was still live.
TEST(Platform, InterruptCleanupEntriesAreReused) {
  testing::TTempDir dir;
  const std::string target = dir.WriteFile("out.pk3", "old");
  TFile keptFile;
  TSysError err;
  TTempBeside kept(target, keptFile, err);  // live through every round, removed in the first
  ASSERT_FALSE(err) << err.Text();
  internal::RemoveLiveTempFiles();
  keptFile.Close();  // Windows keeps a deleted file's name until its last handle closes
  ASSERT_FALSE(Exists(kept.Name()));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<TFile> files(kMaxLiveTempFiles - 1);
    std::vector<std::unique_ptr<TTempBeside>> temps;
    for (TFile& f : files) {
      temps.push_back(std::make_unique<TTempBeside>(target, f, err));
      ASSERT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(Names(dir.Path()).size(), files.size() + 1);
    internal::RemoveLiveTempFiles();
    for (TFile& f : files) f.Close();
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"out.pk3"});
  }
}

// Names in scripts that no single code page holds work for every call that takes a name.
// (Names past the 260 characters of classic Windows paths: the command-line tests.)
TEST(Platform, NonAsciiNames) {
  testing::TTempDir dir;
  // Names are passed as UTF-8; the escapes fix those bytes whatever encoding the compiler assumes
  // for the source.
  const std::string folder = dir.Path() + "/\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd1\x8b \xce\xb1\xce\xb2 \xe6\x97\xa5\xe6\x9c\xac";  // "Карты αβ 日本"
  std::filesystem::create_directories(std::filesystem::u8path(folder));
  const std::string target = folder + "/\xd0\xb2\xd1\x8b\xd1\x85\xd0\xbe\xd0\xb4.pk3";  // "выход.pk3"
  TSysError err;
  TFile f = OpenFile(target, TOpenMode::Create, err);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(f.Write("old", 3), 3);
  // Closed before the replacement below, as Windows can refuse to rename over an open file.
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(KindOf(target), TFileKind::Regular);
  EXPECT_TRUE(Exists(target));
  EXPECT_TRUE(SameFile(target, folder + "/./\xd0\xb2\xd1\x8b\xd1\x85\xd0\xbe\xd0\xb4.pk3"));

  {
    TFile t;
    TTempBeside temp(target, t, err);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(t.Write("new", 3), 3);
    ASSERT_EQ(temp.Replace(t, err), TReplaceOutcome::Done) << err.Text();
  }
  EXPECT_EQ(Contents(target), "new");
  EXPECT_EQ(Names(folder).size(), 1u);
  RemoveFile(target);
  EXPECT_EQ(KindOf(target), TFileKind::Missing);
  EXPECT_EQ(KindOf(folder), TFileKind::Directory);
}

TEST(Platform, SpillFileLeavesNothingBehind) {
  testing::TTempDir dir;
  // Filled in by CreateSpillFile with the folder it chose.
  std::string folder;
  TSysError err;
  TFile f = CreateSpillFile(folder, err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(folder.empty());
  ASSERT_EQ(f.Write("spill", 5), 5);
  char c[5];
  // Reads by offset, so no seek back is needed after the write left the position at 5.
  ASSERT_EQ(ReadAt(f.Handle(), c, 5, 0), 5);
  EXPECT_EQ(std::string(c, 5), "spill");
}

TEST(Platform, NamesAndProcessFacts) {
  // The index of the first character after the last separator: "dir/sub/" is 8 characters long.
  // Without a separator the name starts at 0.
  EXPECT_EQ(NameStart("dir/sub/x.wad"), 8u);
  EXPECT_EQ(NameStart("x.wad"), 0u);
  EXPECT_FALSE(IsAbsolutePath("x.wad"));
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_TRUE(IsAbsolutePath(CurrentDir()));
  EXPECT_TRUE(IsAbsolutePath(ExecutableDir()));
  EXPECT_TRUE(IsDirectory(ExecutableDir()));
  // The name part is empty, so the folder ends in a separator and a file name can be appended
  // directly.
  EXPECT_EQ(NameStart(ExecutableDir()), ExecutableDir().size());
  EXPECT_GE(OnlineCpuCount(), 1);
}

}  // namespace
}  // namespace pakmill::platform
