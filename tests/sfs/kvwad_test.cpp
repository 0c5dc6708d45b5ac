// The KVWAD reader through the registry: recognition, sections and name characters, opening
// by name, and damaged archives.
#include <gtest/gtest.h>

#include "archive_builders.h"
#include "sfs/reader_fixture.h"
#include "shared/xstreams.h"

namespace pakmill {
namespace {

using testsupport::NoFactoryFor;
using testsupport::ReaderTest;
using testsupport::TSourceKind;
using Rec = std::vector<TKvwadRecord>;
using Names = std::vector<std::string>;

// Builds small KVWAD archives in memory, mounts them through the registry and checks what is then
// listed and opened. A test hands bytes from BuildKvwad to Mount or MountError under a volume name
// and looks them up under that same name, so mounting has to come first. An empty string from
// MountError means the archive was taken; a refused one gives the NoFactoryFor text for its name.
// Where that text hides the cause, tests call the volume, the factory or KvwadCheckMagic directly.
class KvwadTest : public ReaderTest {};

// Records start at byte 8, yet the shortest archive that is taken has ten bytes. The size is
// asserted first because nine bytes are the case just below the limit only while the builder's
// empty archive has ten.
TEST_P(KvwadTest, EmptyArchiveOfTenBytesMountsAndNineBytesIsRefused) {
  std::vector<uint8_t> ten = BuildKvwad({});
  ASSERT_EQ(10u, ten.size());
  Mount(ten, "ten.wad");
  EXPECT_EQ(Names{}, Listing("ten.wad"));

  std::vector<uint8_t> nine(ten.begin(), ten.begin() + 9);
  EXPECT_EQ(NoFactoryFor("nine.wad"), MountError(nine, "nine.wad"));
}

TEST_P(KvwadTest, OtherVersionsAndMagicsAreRefused) {
  TKvwadOptions v2;
  v2.version = 2;
  TKvwadOptions kvwax;
  kvwax.magic = "KVWAX";
  TKvwadOptions lower;
  lower.magic = "kvwad";
  for (const TKvwadOptions& o : {v2, kvwax, lower}) {
    SCOPED_TRACE(o.magic + " version " + std::to_string(o.version));
    EXPECT_EQ(NoFactoryFor("x.wad"), MountError(BuildKvwad({KvwadEntry("A", "a")}, o), "x.wad"));
  }
}

TEST_P(KvwadTest, SectionsAndNameCharactersBecomePaths) {
  struct Case {
    const char* what;
    Rec records;
    Names want;
  };
  // Listing gives path, bar, name, with a slash at the end of a path that is not empty. A
  // backslash in a stored name becomes that slash, while a stored slash turns into an underscore,
  // so a/b gives the single name a_b and the section X/Y the single folder X_Y.
  const std::vector<Case> cases = {
      {"section, then an empty section back to the root",
       {KvwadSection("TEXTURES"), KvwadEntry("WALL1", "w"), KvwadSection(""), KvwadEntry("README", "r")},
       {"TEXTURES/|WALL1", "|README"}},
      {"records before the first section are in the root",
       {KvwadEntry("FIRST", "f"), KvwadSection("MAPS"), KvwadEntry("MAP01", "m")},
       {"|FIRST", "MAPS/|MAP01"}},
      {"backslash is a folder delimiter, slash an ordinary character",
       {KvwadSection("MAPS"), KvwadEntry("a\\b", "1"), KvwadEntry("a/b", "2")},
       {"MAPS/a/|b", "MAPS/|a_b"}},
      {"a section may name a deeper folder",
       {KvwadSection("GFX\\UI"), KvwadEntry("BTN", "b"), KvwadSection("X/Y"), KvwadEntry("Z", "z")},
       {"GFX/UI/|BTN", "X_Y/|Z"}},
      {"a 16-byte name without a 0 byte is used in full",
       {KvwadEntry("ABCDEFGHIJKLMNOP", "x"), KvwadSection("SIXTEEN_BYTES_SE"), KvwadEntry("E", "e")},
       {"|ABCDEFGHIJKLMNOP", "SIXTEEN_BYTES_SE/|E"}},
      {"a record with an empty name and data is not listed",
       {KvwadEntry("A", "a"), KvwadRaw("", 8, 3), KvwadEntry("B", "b")},
       {"|A", "|B"}},
      {"Windows-1251 names are kept byte for byte",
       {KvwadSection("\xD2\xC5\xCA\xD1\xD2\xD3\xD0\xDB"), KvwadEntry("\xF1\xF2\xE5\xED\xE0", "c")},
       {"\xD2\xC5\xCA\xD1\xD2\xD3\xD0\xDB/|\xF1\xF2\xE5\xED\xE0"}},
      {"duplicates are both listed", {KvwadEntry("X", "first"), KvwadEntry("X", "second")}, {"|X", "|X"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = testsupport::VolName("case", n++);
    ASSERT_EQ("", MountError(BuildKvwad(c.records), name));
    EXPECT_EQ(c.want, Listing(name));
  }
}

TEST_P(KvwadTest, OpeningInflatesAndTheSizeIsTheInflatedLength) {
  const std::string big(100000, 'q');
  Mount(BuildKvwad({KvwadSection("MAPS"), KvwadEntry("MAP01", big), KvwadEntry("X", "first"),
                    KvwadEntry("X", "second"), KvwadEntry("EMPTY", "")}));
  auto list = reg.FileList("test.wad");
  ASSERT_TRUE(list);
  // Five records went in but four are listed: the section only supplies the path for those after
  // it.
  ASSERT_EQ(4, list->Count());
  EXPECT_EQ(-1, list->File(0)->Size());  // unknown until inflated

  auto st = reg.FileOpenEx("test.wad::MAPS/MAP01");
  EXPECT_EQ(static_cast<int64_t>(big.size()), st->Size());
  const std::vector<uint8_t> data = ReadAll(*st);
  EXPECT_EQ(big, std::string(data.begin(), data.end()));

  EXPECT_EQ("second", Content("test.wad::maps/x"));  // the later duplicate wins; names ignore case
  EXPECT_EQ("", Content("test.wad::MAPS/EMPTY"));
}

TEST_P(KvwadTest, SeveralEntriesMayBeReadAlternately) {
  Mount(BuildKvwad({KvwadEntry("A", std::string(5000, 'a')), KvwadEntry("B", std::string(5000, 'b'))}));
  auto a = reg.FileOpenEx("test.wad::A");
  auto b = reg.FileOpenEx("test.wad::B");
  char ca[100];
  char cb[100];
  // Both entries come from one archive, and fifty turns of 100 bytes use up the 5000 of each. If
  // the two streams shared a read position or inflater state, one would get the other's data or
  // fail.
  for (int i = 0; i < 50; ++i) {
    a->ReadBuffer(ca, sizeof ca);
    b->ReadBuffer(cb, sizeof cb);
    ASSERT_EQ(std::string(100, 'a'), std::string(ca, 100));
    ASSERT_EQ(std::string(100, 'b'), std::string(cb, 100));
  }
}

TEST_P(KvwadTest, DamagedEntryDataFailsOnlyWhenInflated) {
  // BAD is no zlib stream: its first two bytes, 0x6E and 0x6F, make 28271, which is not a multiple
  // of 31 as a zlib header must be. GONE points far past the end of the archive and ZERO has no
  // bytes at all, so for these two the inflater runs out of input.
  std::vector<uint8_t> bytes = BuildKvwad({KvwadEntry("GOOD", "good content"), KvwadStoredEntry("BAD", Bytes("not zlib")),
                                           KvwadRaw("GONE", 100000, 50), KvwadRaw("ZERO", 8, 0)});
  Mount(bytes);
  EXPECT_EQ((Names{"|GOOD", "|BAD", "|GONE", "|ZERO"}), Listing());
  EXPECT_EQ("good content", Content("test.wad::GOOD"));

  // Opening by name takes the size, which inflates: the entry is then not found.
  for (const char* name : {"test.wad::BAD", "test.wad::GONE", "test.wad::ZERO"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nullptr, reg.FileOpen(name));
  }
  // Opened by index, the inflater's own failure text shows.
  TSFSVolume* vol = reg.FileList("test.wad")->Volume();
  const struct {
    int index;
    const char* want;
  } kCases[] = {{1, "data error"}, {2, "buffer error"}, {3, "buffer error"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    auto st = vol->OpenFileByIndex(c.index);
    ASSERT_TRUE(st);
    try {
      ReadAll(*st);
      ADD_FAILURE() << "no failure";
    } catch (const XStreamError& e) {
      EXPECT_STREQ(c.want, e.what());
    }
  }
}

TEST_P(KvwadTest, CutOffDirectoryIsNotMounted) {
  std::vector<uint8_t> bytes = BuildKvwad({KvwadRaw("A", 1, 1), KvwadRaw("B", 1, 1), KvwadRaw("C", 1, 1)});
  bytes.resize(8 + 24 * 2 + 10);  // the third record is cut
  EXPECT_EQ(NoFactoryFor("test.wad"), MountError(bytes));

  // The factory's own failure is the stream's short read, also for a count far beyond the file.
  TKvwadOptions huge;
  // The count claims 65535 records of 24 bytes, a directory of 1572840 bytes, while the archive
  // holds one record.
  huge.count = 65535;
  for (const auto& damaged : {bytes, BuildKvwad({KvwadEntry("A", "a")}, huge)}) {
    auto st = testsupport::MakeSource(GetParam(), damaged);
    // MountError only tells that no factory took the archive, so the factory is called directly to
    // see why it gave up.
    TSFSZipVolumeFactory factory;
    try {
      factory.Produce("", "", *st);
      ADD_FAILURE() << "no failure";
    } catch (const EStreamError& e) {
      EXPECT_STREQ("Stream read error", e.what());
    }
  }
}

TEST_P(KvwadTest, EveryTruncationFailsCleanlyOrMountsAShorterArchive) {
  const std::string a(300, 'a');
  const std::vector<uint8_t> full = BuildKvwad({KvwadSection("S"), KvwadEntry("A", a), KvwadEntry("B\\C", "bc")});
  // Data follows the directory in record order and a section has none, so A's compressed bytes
  // start at 8 + 24 * 3 = 80 and stop at aEnd; the last entry's bytes fill the rest.
  const size_t aEnd = 8 + 24 * 3 + ZlibCompress(Bytes(a)).size();
  for (size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string name = testsupport::VolName("t", len);
    const std::string err = MountError({full.begin(), full.begin() + static_cast<long>(len)}, name);
    // Below 80 bytes the directory itself is cut and nothing mounts; from there on the mount
    // succeeds whatever data is missing.
    if (len < 8 + 24 * 3) {
      EXPECT_EQ(NoFactoryFor(name), err);
      continue;
    }
    ASSERT_EQ("", err);
    // Entries whose data is cut are listed but do not open.
    EXPECT_EQ(len >= aEnd, reg.FileOpen(name + "::S/A") != nullptr);
    // One missing byte is enough to fail, since a zlib stream ends in a checksum and the inflater
    // has to reach its end to know the size.
    EXPECT_EQ(len == full.size(), reg.FileOpen(name + "::S/B/C") != nullptr);
  }
}

TEST_P(KvwadTest, NestedArchivesAreReadThroughTheInflater) {
  // The inner archives are compressed entries of the outer one, so their readers seek about in
  // an inflater (backwards by restarting it).
  const std::vector<uint8_t> zip =
      BuildZip({ZipDeflated("maps/m1.txt", std::string(70000, 'm')), ZipStored("readme", "inner zip")});
  // A zip and a PACK keep their directory behind the data, so reading them means going towards the
  // end first and then back to the entries; a KVWAD has its directory in front.
  const std::vector<uint8_t> pak = BuildPak({PakEntry("p.txt", "inner pak")});
  const std::vector<uint8_t> kvwad = BuildKvwad({KvwadSection("S"), KvwadEntry("K", "inner kvwad")});
  Mount(BuildKvwad({KvwadSection("NESTED"), KvwadEntry("ZIP", zip), KvwadEntry("PAK", pak), KvwadEntry("KV", kvwad)}));
  EXPECT_EQ((Names{"maps/|m1.txt", "|readme"}), Listing("test.wad::NESTED/ZIP"));
  EXPECT_EQ(std::string(70000, 'm'), Content("test.wad::NESTED/ZIP::maps/m1.txt"));
  EXPECT_EQ("inner zip", Content("test.wad::NESTED/ZIP::readme"));
  EXPECT_EQ("inner pak", Content("test.wad::NESTED/PAK::p.txt"));
  EXPECT_EQ("inner kvwad", Content("test.wad::NESTED/KV::S/K"));
}

TEST_P(KvwadTest, PrefixRoutesTheArchive) {
  const std::vector<uint8_t> bytes = BuildKvwad({KvwadEntry("A", "a")});
  size_t n = 0;
  for (const char* prefix : {"KVWAD", "kvwad", "kvz", "kvzip", "zip", "Pk3"}) {
    SCOPED_TRACE(prefix);
    const std::string name = std::string(prefix) + ":" + testsupport::VolName("v", n++);  // one volume each
    ASSERT_EQ("", MountError(bytes, name));
    EXPECT_EQ("a", Content(name + "::A"));
  }
  // The bytes are the archive that was just mounted, so the prefix alone causes the refusal: there
  // is no falling back to the contents.
  for (const char* prefix : {"pak", "SIN", "wadx"}) {
    SCOPED_TRACE(prefix);
    const std::string name = std::string(prefix) + ":test.wad";
    EXPECT_EQ(NoFactoryFor(name), MountError(bytes, name));
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, KvwadTest, ::testing::Values(TSourceKind::Memory, TSourceKind::ShortReads),
                         testsupport::SourceName);

TEST(KvwadCheckMagicTest, LeavesThePositionAndNeedsAllSixBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool want;
  };
  // The lengths are spelled out because the strings contain 0 bytes; without them std::string
  // would stop after the version byte. Nine bytes are too few even though magic and version are
  // complete, which matches the nine-byte archive that is refused above.
  const std::vector<Case> cases = {
      {Bytes(std::string("KVWAD\x01\x00\x00\x00\x00", 10)), true},
      {Bytes(std::string("KVWAD\x01\x00\x00\x00", 9)), false},
      {Bytes(std::string("KVWAD\x02\x00\x00\x00\x00", 10)), false},
      {Bytes(std::string("KVWAX\x01\x00\x00\x00\x00", 10)), false},
      {Bytes(std::string("KVWAD\x01\xFF\xFF\x00\x00", 10)), true},  // the count is not looked at
  };
  for (const Case& c : cases) {
    TMemoryStream st(c.bytes);
    EXPECT_EQ(c.want, KvwadCheckMagic(st));
    EXPECT_EQ(0, st.Position());
  }
}

}  // namespace
}  // namespace pakmill
