// The resource reader over its own registry: mounting a block under a unique volume name, the
// release of that volume with the listing, name look-up and its warnings, and reading failures.
#include "sfs/wadreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "shared/e_log.h"
#include "archive_builders.h"
#include "fake_volume.h"
#include "sfs/sfsPackFS.h"
#include "sfs/sfsZipFS.h"
#include "support/streams.h"

namespace pakmill::testing {
namespace {

// Fake archives whose entries misbehave on purpose, chosen by the entry's name:
// "NULL..." cannot be opened (no stream), "THROW..." throws while opening, "SHORT..." delivers
// half of its data and then fails, "HUGE..." claims a size beyond the signed 32-bit range.
class TTrickyVolume final : public TFakeVolume {
 public:
  using TFakeVolume::TFakeVolume;
  // An index outside the listing gives null, as does a "NULL..." entry, so the reader sees one
  // kind of refusal. A name without one of the special prefixes opens as an ordinary window on the
  // archive.
  std::unique_ptr<TStream> OpenFileByIndex(int32_t index) override {
    const TSFSFileInfo* f = GetFile(index);
    if (f == nullptr) return nullptr;
    const std::string_view name = f->Name();
    if (name.starts_with("NULL")) return nullptr;
    if (name.starts_with("THROW")) throw ESFSError("cannot open");
    if (name.starts_with("HUGE")) return std::make_unique<THugeStream>();
    auto window = std::make_unique<TSFSPartialStream>(*FFileStream, f->FOfs, f->FSize);
    if (name.starts_with("SHORT")) {
      std::vector<uint8_t> data(static_cast<size_t>(f->FSize));
      // The entry is read in full here, and the copy goes into a stream set to fail at half its
      // size. A 64-byte entry thus fails at byte 32, after the open has already succeeded.
      window->ReadBuffer(data.data(), f->FSize);
      return std::make_unique<TFailingStream>(std::move(data), f->FSize / 2);
    }
    return window;
  }

 private:
  class THugeStream final : public TStream {
   public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
      FPos = origin == TSeekOrigin::End ? kSize + offset : origin == TSeekOrigin::Current ? FPos + offset : offset;
      return FPos;
    }
    // This is 5 * 2^30 = 5368709120, well above 2147483647, the largest signed 32-bit length. A
    // seek to the end reports it without any such data existing, so the reader has to refuse the
    // entry by its size alone.
    static constexpr int64_t kSize = int64_t{5} << 30;
    int64_t FPos = 0;
  };
};

class TTrickyFactory final : public TSFSVolumeFactory {
 public:
  bool IsMyVolumePrefix(std::string_view) override { return false; }
  std::unique_ptr<TSFSVolume> Produce(std::string_view, const std::string& fileName, TStream& st) override {
    char magic[4];
    const bool mine = st.Read(magic, 4) == 4 && std::string_view(magic, 4) == "FAKE";
    // The stream is rewound whether or not the magic matched: a volume must read its archive from
    // the start, and so must the next factory after a refusal. Fewer than 4 bytes count as not
    // recognised.
    st.Seek(0, TSeekOrigin::Beginning);
    if (!mine) return nullptr;
    auto vol = std::make_unique<TTrickyVolume>(fileName, &st);
    vol->DoDirectoryRead();
    return vol;
  }
};

struct TLogLine {
  std::string text;
  TMsgType type;
  bool operator==(const TLogLine&) const = default;
};

class WadReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.RegisterVolumeFactory(std::make_unique<TTrickyFactory>());
    reg.Settings().sfsDiskEnabled = false;
    SetLogObserverForTesting([this](std::string_view text, TMsgType type) { log.push_back({std::string(text), type}); });
  }
  // The observer captures this fixture and writes into `log`, so it has to be removed before the
  // fixture is destroyed. Otherwise the next logged line from another test would be written into a
  // dead object.
  void TearDown() override { SetLogObserverForTesting({}); }

  // The non-empty records whose virtual name is `name`.
  int Mounted(std::string_view name) const {
    int n = 0;
    for (const auto& r : reg.Volumes()) n += r && r->FPackName == name;
    return n;
  }
  int MountedAll() const {
    int n = 0;
    for (const auto& r : reg.Volumes()) n += r != nullptr;
    return n;
  }

  // Looks `name` up: the resource as text, or "(none)" when GetResource fails.
  std::string Get(TWADFile& wad, std::string_view name, bool logError = true) {
    std::vector<uint8_t> data;
    int32_t len = 0;
    if (!wad.GetResource(name, data, len, logError)) return "(none)";
    EXPECT_EQ(static_cast<size_t>(len), data.size());
    return std::string(data.begin(), data.end());
  }

  static std::string NotFound(std::string_view name, std::string_view volume) {
    return "KVWAD: file [" + std::string(name) + "] not found in [" + std::string(volume) + "]";
  }
  static std::string CantOpen(std::string_view name, std::string_view volume) {
    return "KVWAD: can't open file [" + std::string(name) + "] in [" + std::string(volume) + "]";
  }

  TSFSRegistry reg;
  std::vector<TLogLine> log;
};

TEST_F(WadReaderTest, RemoveExt) {
  struct Case { const char* in; const char* want; };
  // The cut is at the last dot of the last path component. "dir.d/file" stays whole because its
  // dot belongs to the directory, "a.b.c" loses just ".c", and ".cfg" leaves nothing.
  const Case cases[] = {{"a.b.c", "a.b"}, {"name.", "name"}, {"dir.d/file", "dir.d/file"}, {".cfg", ""},
                        {"plain", "plain"}, {"", ""}, {"dir/x.png", "dir/x"}, {"a\\b.c", "a\\b"}};
  for (const Case& c : cases) EXPECT_EQ(c.want, RemoveExt(c.in)) << c.in;
}

TEST_F(WadReaderTest, MountsUnderUniqueNamesAndReleasesWithTheListing) {
  const std::vector<uint8_t> block = FakeArchive({{"", "ANIM", "hello"}});
  // Asking for the number does not use it up: the first mount below still gets n and the second n
  // + 1. The counter is not reset between tests, so names are worked out from its current value
  // and not from a fixed one.
  const int32_t n = wadreader::internal::NextUniqueNumber();
  const std::string first = " -- memwad " + std::to_string(n) + " -- ";
  const std::string second = " -- memwad " + std::to_string(n + 1) + " -- ";
  EXPECT_EQ(first, wadreader::internal::MemWadName(n));
  {
    TWADFile wad(reg);
    EXPECT_FALSE(wad.GetIsOpen());
    ASSERT_TRUE(wad.ReadMemory(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_TRUE(wad.GetIsOpen());
    EXPECT_EQ(first, wad.FileName());
    EXPECT_EQ(1, Mounted(first));
    const TVolumeInfo* rec = reg.FindRecordByVolume(wad.Listing()->Volume());
    ASSERT_NE(nullptr, rec);
    EXPECT_FALSE(rec->FPermanent);
    EXPECT_TRUE(rec->FNoDiskFile);
    // The single use is the reader's own listing. As the volume is temporary, dropping that
    // listing is enough to unmount it, and the reader has no separate unmount to do.
    EXPECT_EQ(1, rec->FOpenedFilesCount);

    // A second mount closes the first: its volume goes with its listing.
    ASSERT_TRUE(wad.ReadMemory(block));
    EXPECT_EQ(second, wad.FileName());
    EXPECT_EQ(0, Mounted(first));
    EXPECT_EQ(1, Mounted(second));
    EXPECT_EQ("hello", Get(wad, "ANIM"));

    wad.FreeWAD();
    EXPECT_FALSE(wad.GetIsOpen());
    EXPECT_EQ("", wad.FileName());
    EXPECT_EQ(nullptr, wad.Listing());
    EXPECT_EQ(0, MountedAll());
    EXPECT_EQ("(none)", Get(wad, "ANIM"));

    ASSERT_TRUE(wad.ReadMemory(block));
    EXPECT_EQ(1, MountedAll());
  }
  // The destructor closes too; the block was never the reader's to free.
  EXPECT_EQ(0, MountedAll());
  EXPECT_EQ(FakeArchive({{"", "ANIM", "hello"}}), block);
  EXPECT_TRUE(log.empty());
}

TEST_F(WadReaderTest, NewVolumeGoesFirstInTheSearchOrder) {
  std::unique_ptr<TStream> other = std::make_unique<TMemoryStream>(FakeArchive({{"", "X", "x"}}));
  ASSERT_TRUE(reg.AddSubDataFile("other", other, false));
  const std::vector<uint8_t> block = FakeArchive({{"", "ANIM", "a"}});
  TWADFile wad(reg);
  ASSERT_TRUE(wad.ReadMemory(block));
  ASSERT_EQ(2u, reg.Volumes().size());
  // "other" was mounted first and held index 0. The memory block is put in front of it, so a new
  // block does not wait behind older volumes.
  EXPECT_EQ(wad.FileName(), reg.Volumes()[0]->FPackName);
}

TEST_F(WadReaderTest, CounterAdvancesForFailedMountsButNotForEmptyBlocks) {
  TWADFile wad(reg);
  const int32_t n = wadreader::internal::NextUniqueNumber();

  // A null pointer with a length and a valid pointer with length 0 are both turned away before a
  // number is taken. Each leaves one warning, and the counter still stands at n.
  EXPECT_FALSE(wad.ReadMemory(nullptr, 10));
  EXPECT_FALSE(wad.ReadMemory("x", 0));
  EXPECT_EQ(n, wadreader::internal::NextUniqueNumber());
  const TLogLine empty{"TWADFile.ReadMemory: EMPTY SUBWAD!", Warning};
  EXPECT_EQ((std::vector<TLogLine>{empty, empty}), log);
  log.clear();

  const std::string garbage = "no archive of any kind";
  EXPECT_FALSE(wad.ReadMemory(garbage.data(), static_cast<uint32_t>(garbage.size())));
  // Here the number had been taken before the factories refused the content, so it is spent and
  // the next mount is named with n + 1. Unlike an empty block, unknown content leaves no line in
  // the log.
  EXPECT_EQ(n + 1, wadreader::internal::NextUniqueNumber());
  EXPECT_FALSE(wad.GetIsOpen());
  EXPECT_EQ(0, MountedAll());
  EXPECT_TRUE(log.empty());

  const std::vector<uint8_t> block = FakeArchive({});
  ASSERT_TRUE(wad.ReadMemory(block));
  EXPECT_EQ(wadreader::internal::MemWadName(n + 1), wad.FileName());

  // A failed ReadMemory closes what was open.
  EXPECT_FALSE(wad.ReadMemory(garbage.data(), static_cast<uint32_t>(garbage.size())));
  EXPECT_FALSE(wad.GetIsOpen());
  EXPECT_EQ(0, MountedAll());
}

TEST_F(WadReaderTest, NameLookup) {
  // Four entries share the name ANIM and differ by directory, and their order matters because the
  // search prefers the last match. "TEXT/ANIM" therefore finds the entry in "pack/TEXT/", listed
  // after the one in "TEXT/".
  const std::vector<uint8_t> block = FakeArchive({
      {"TEXT/", "ANIM", "text/anim"},
      {"pack/TEXT/", "ANIM", "pack/text/anim"},
      {"MYTEXT/", "ANIM", "mytext/anim"},
      {"", "ANIM", "top/anim"},
      {"TEXTURES/", "fire.png", "fire"},
      {"", "\xC0\xC1\xC2.txt", "cyrillic"},
      {"dir.d/", "file", "dotted dir"},
      {"z/", "empty", ""},
  });
  TWADFile wad(reg);
  ASSERT_TRUE(wad.ReadMemory(block));

  struct Case { const char* name; const char* want; };
  // The extension is dropped from the request and from the stored name alike, so
  // "textures/FIRE.tga" finds "fire.png". A request such as ".png" has nothing left after that and
  // finds no entry, not even the last one listed.
  const Case cases[] = {
      // The last listed of several matches wins; an empty path accepts any directory.
      {"ANIM", "top/anim"},
      {"anim.cfg", "top/anim"},
      // A path must be the whole directory or a tail of it after a "/".
      {"TEXT/ANIM", "pack/text/anim"},
      {"text/anim.txt", "pack/text/anim"},
      {"pack/TEXT/ANIM", "pack/text/anim"},
      {"MYTEXT/ANIM", "mytext/anim"},
      {"XT/ANIM", "(none)"},
      {"/ANIM", "(none)"},
      {"TEXTURES\\fire.png", "fire"},
      {"TEXTURES/fire", "fire"},
      {"textures/FIRE.tga", "fire"},
      {"\xE0\xE1\xE2", "cyrillic"},  // Windows-1251 case rules
      {"dir.d\\file", "dotted dir"},
      {"empty", ""},
      {".png", "(none)"},
      {"", "(none)"},
      {"missing", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Get(wad, c.name, false));
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(WadReaderTest, TextAnimLookupSkipsEntriesOutsideItsPath) {
  // Without the deeper entry, "TEXT/ANIM" finds the one in "TEXT/", not "MYTEXT/" or the top.
  const std::vector<uint8_t> block = FakeArchive({
      {"TEXT/", "ANIM", "text/anim"}, {"MYTEXT/", "ANIM", "mytext"}, {"", "ANIM", "top"}});
  TWADFile wad(reg);
  ASSERT_TRUE(wad.ReadMemory(block));
  EXPECT_EQ("text/anim", Get(wad, "TEXT/ANIM"));
  // Of two entries that differ only in their extension, the later one.
  const std::vector<uint8_t> two = FakeArchive({{"d/", "ANIM.txt", "txt"}, {"d/", "ANIM.ini", "ini"}});
  ASSERT_TRUE(wad.ReadMemory(two));
  EXPECT_EQ("ini", Get(wad, "ANIM"));
  EXPECT_TRUE(log.empty());
}

TEST_F(WadReaderTest, ZeroByteResource) {
  const std::vector<uint8_t> block = FakeArchive({{"", "EMPTY", ""}});
  TWADFile wad(reg);
  ASSERT_TRUE(wad.ReadMemory(block));
  // Both outputs start with other values, so the test shows that an empty resource overwrites
  // them. Zero bytes is a success with length 0 and must not be mistaken for a missing resource.
  std::vector<uint8_t> data{1, 2, 3};
  int32_t len = 77;
  ASSERT_TRUE(wad.GetResource("EMPTY", data, len));
  EXPECT_EQ(0, len);
  EXPECT_TRUE(data.empty());
}

TEST_F(WadReaderTest, Warnings) {
  const std::vector<uint8_t> block = FakeArchive({
      {"", "NULLDIR", "x"}, {"", "THROWN", "x"}, {"", "GOOD", "good"}, {"", "NULLDIR", "y"}, {"", "HUGE", "x"}});
  TWADFile wad(reg);
  ASSERT_TRUE(wad.ReadMemory(block));
  const std::string vol = wad.FileName();

  struct Case { const char* name; std::vector<TLogLine> want; };
  const Case cases[] = {
      {"missing.png", {{NotFound("missing.png", vol), Warning}}},
      // A match that cannot be opened ends the walk: the "can't open" line, then "not found".
      {"NULLDIR", {{CantOpen("NULLDIR", vol), Warning}, {NotFound("NULLDIR", vol), Warning}}},
      {"THROWN.x", {{CantOpen("THROWN.x", vol), Warning}, {NotFound("THROWN.x", vol), Warning}}},
      // A size beyond the signed 32-bit length cannot be handed out whole: not opened.
      {"HUGE", {{CantOpen("HUGE", vol), Warning}, {NotFound("HUGE", vol), Warning}}},
      {"GOOD", {}},
      // Nothing at all for an empty name.
      {".png", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The value 9 marks both outputs as untouched. A resource that is missing or cannot be opened
    // must leave the caller's buffer and length exactly as they were.
    std::vector<uint8_t> data{9};
    int32_t len = 9;
    const bool found = wad.GetResource(c.name, data, len, true);
    EXPECT_EQ(std::string(c.name) == "GOOD", found);
    if (!found) {
      EXPECT_EQ(std::vector<uint8_t>{9}, data);
      EXPECT_EQ(9, len);
    }
    EXPECT_EQ(c.want, log);
    // With LogError off nothing is ever logged.
    log.clear();
    wad.GetResource(c.name, data, len, false);
    EXPECT_TRUE(log.empty());
  }

  wad.FreeWAD();
  log.clear();
  std::vector<uint8_t> data;
  int32_t len = 0;
  // GOOD was found while the reader was open, so the failure comes from the closed state alone. It
  // gives no warning even though logging is requested.
  EXPECT_FALSE(wad.GetResource("GOOD", data, len, true));
  EXPECT_TRUE(log.empty());  // a closed reader fails silently
}

TEST_F(WadReaderTest, ReadFailurePropagates) {
  const std::vector<uint8_t> block = FakeArchive({{"", "SHORT", std::string(64, 's')}});
  TWADFile wad(reg);
  ASSERT_TRUE(wad.ReadMemory(block));
  std::vector<uint8_t> data{1, 2, 3};
  int32_t len = 3;
  try {
    wad.GetResource("SHORT", data, len, true);
    FAIL() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(kMsgStreamRead, e.what());
  }
  // A failure during reading differs from a failed look-up: the outputs no longer hold their old
  // values but are emptied. The caller gets neither the first half of the data nor a length that
  // disagrees with the buffer.
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(0, len);
  EXPECT_TRUE(log.empty());
  // The reader stays usable.
  EXPECT_TRUE(wad.GetIsOpen());
}

TEST_F(WadReaderTest, StartupSetsDiskDirs) {
  TSFSRegistry r;
  EXPECT_EQ("<currentdir>|<exedir>", r.Settings().sfsDiskDirs);
  // Until this call a disk look-up covers the current and the program directory. Afterwards the
  // list names just the data directory beside the program, so a file in the current directory is
  // no longer found by it.
  WadReaderStartup(r);
  EXPECT_EQ("<exedir>/data", r.Settings().sfsDiskDirs);
}

// The same look-ups over the real archive kinds, mounted by the factories the program registers.
class WadReaderArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.RegisterVolumeFactory(std::make_unique<TSFSPackVolumeFactory>());
    reg.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
    reg.Settings().sfsDiskEnabled = false;
  }
  int MountedAll() const {
    int n = 0;
    for (const auto& r : reg.Volumes()) n += r != nullptr;
    return n;
  }
  TSFSRegistry reg;
};

TEST_F(WadReaderArchivesTest, EveryArchiveKindWorksTheSameWay) {
  const std::string anim = "[anim]\r\nframewidth=8\r\n";
  const std::string frames(300, 'F');
  struct Kind { const char* what; std::vector<uint8_t> block; };
  // The three archives hold the same two resources in different spellings. In the first kind a
  // section supplies the directory and the empty section returns to the top; the zip entry
  // "text/anim.txt" answers to "TEXT/ANIM" because case and extension are ignored.
  const Kind kinds[] = {
      {"kvwad", BuildKvwad({KvwadSection("TEXT"), KvwadEntry("ANIM", anim), KvwadSection(""),
                            KvwadEntry("FRAMES", frames)})},
      {"zip", BuildZip({ZipDeflated("text/anim.txt", anim), ZipStored("frames.png", frames)})},
      {"pak", BuildPak({PakEntry("TEXT/ANIM", anim), PakEntry("FRAMES.png", frames)})},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    TWADFile wad(reg);
    ASSERT_TRUE(wad.ReadMemory(k.block));
    std::vector<uint8_t> data;
    int32_t len = 0;
    ASSERT_TRUE(wad.GetResource("TEXT/ANIM", data, len));
    EXPECT_EQ(anim, std::string(data.begin(), data.end()));
    EXPECT_EQ(static_cast<int32_t>(anim.size()), len);
    ASSERT_TRUE(wad.GetResource("frames", data, len));
    EXPECT_EQ(frames, std::string(data.begin(), data.end()));
    wad.FreeWAD();
    // This is checked for each kind before the next is mounted, so a resource stream left open by
    // one of the volume classes shows up under the name of its kind.
    EXPECT_EQ(0, MountedAll());
  }
}

TEST_F(WadReaderArchivesTest, DamagedEntryFailsWithTheInflatersMessage) {
  // The archive's directory is intact and just the entry's data is not a zlib stream. Mounting
  // therefore succeeds, and the damage comes to light when the resource is inflated.
  const std::vector<uint8_t> block = BuildKvwad({KvwadStoredEntry("BAD", Bytes("not a zlib stream at all"))});
  TWADFile wad(reg);
  ASSERT_TRUE(wad.ReadMemory(block));
  std::vector<uint8_t> data{1};
  int32_t len = 1;
  try {
    wad.GetResource("BAD", data, len);
    FAIL() << "no exception";
  } catch (const EPakmillError& e) {
    EXPECT_STREQ("data error", e.what());  // zError(Z_DATA_ERROR)
  }
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(0, len);
  wad.FreeWAD();
  // The exception left GetResource while the entry was open. An empty registry after FreeWAD shows
  // that the entry's stream was closed on the way out and gave back its count on the volume.
  EXPECT_EQ(0, MountedAll());
}

}  // namespace
}  // namespace pakmill::testing
