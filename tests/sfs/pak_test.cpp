// The PACK/SPAK reader through the registry: header checks, names, duplicates, routing by
// prefix and damaged archives.
#include <gtest/gtest.h>

#include "archive_builders.h"
#include "sfs/reader_fixture.h"

namespace pakmill {
namespace {

using testsupport::NoFactoryFor;
using testsupport::TSourceKind;
using Names = std::vector<std::string>;

// Builds PACK and SPAK archives with chosen header values, names and damage, and checks through
// the registry whether they mount and what they then list and contain. BuildPak writes the 12-byte
// header, the data and then the directory, which is why offsets and cuts in the tests are counted
// that way. Each mounted archive gets a volume name of its own, and later look-ups use it. The
// last two tests bypass the registry to see the failures of the factory and the volumes
// themselves.
class PakTest : public testsupport::ReaderTest {};

TPakOptions Spak() {
  TPakOptions o;
  o.spak = true;
  return o;
}

TEST_P(PakTest, HeaderValuesDecideWhetherTheArchiveIsTaken) {
  const std::vector<TPakEntry> two = {PakEntry("a", "aa"), PakEntry("b", "bbb")};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int want;  // entries listed, or -1: not mounted
  };
  // An empty optional leaves the directory offset or length to the builder, so a case changes just
  // the value it is about.
  const auto with = [](std::vector<TPakEntry> entries, TPakOptions o, std::optional<int32_t> ofs,
                       std::optional<int32_t> len) {
    o.dirOffset = ofs;
    o.dirLength = len;
    return BuildPak(entries, o);
  };
  // A PACK record takes 64 bytes and a SPAK record 128, and the directory length has to be a
  // multiple of that: 100 fails for PACK and 192 for SPAK. For two PACK entries 192 is a multiple
  // but reaches 64 bytes past the end. The last case points at 12 + 5 + 128 = 145, the file's
  // size, which is accepted for a directory of length 0.
  const std::vector<Case> cases = {
      {"PACK with directory length 0", with({}, {}, std::nullopt, 0), 0},
      {"PACK with no entries at all", BuildPak({}), 0},
      {"PACK with a directory length of 100", with(two, {}, std::nullopt, 100), -1},
      {"PACK with two entries", BuildPak(two), 2},
      {"SPAK with a directory length of 192", with(two, Spak(), std::nullopt, 192), -1},
      {"SPAK with a directory length of 256", with(two, Spak(), std::nullopt, 256), 2},
      {"directory offset beyond the end", with(two, {}, 100000, 128), -1},
      {"directory running past the end", with(two, {}, std::nullopt, 192), -1},
      {"negative directory offset", with(two, {}, -64, 128), -1},
      {"negative directory length", with(two, {}, std::nullopt, -64), -1},
      {"directory offset at the very end, length 0", with(two, {}, 12 + 5 + 128, 0), 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = testsupport::VolName("p", n++);
    const std::string err = MountError(c.bytes, name);
    if (c.want < 0) {
      EXPECT_EQ(NoFactoryFor(name), err);
    } else {
      ASSERT_EQ("", err);
      EXPECT_EQ(static_cast<size_t>(c.want), Listing(name).size());
    }
  }
}

TEST_P(PakTest, NamesAreTakenUpToTheFirstZeroOrTheWholeField) {
  const std::string pack56(kPackNameSize, 'p');
  const std::string spak120 = std::string(kSpakNameSize - 4, 's') + ".txt";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Names want;
  };
  const std::vector<Case> cases = {
      {"a 56-byte PACK name without a 0 byte", BuildPak({PakEntry(pack56, "x"), PakEntry("next", "n")}),
       {"|" + pack56, "|next"}},
      {"a 120-byte SPAK name without a 0 byte", BuildPak({PakEntry(spak120, "x")}, Spak()), {"|" + spak120}},
      {"an all-zero name is not listed", BuildPak({PakEntry("", "gone"), PakEntry("kept", "k")}), {"|kept"}},
      {"delimiters make folders, bytes are kept", BuildPak({PakEntry("maps/level1.dat", "1"),
                                                            PakEntry("sound\\\xE7\xE2\xF3\xEA.wav", "2")}),
       {"maps/|level1.dat", "sound/|\xE7\xE2\xF3\xEA.wav"}},
      {"bytes after the first 0 are ignored", BuildPak({PakEntry(std::string("ab\0cd", 5), "x")}), {"|ab"}},
      {"duplicates are both listed", BuildPak({PakEntry("dup", "first"), PakEntry("dup", "second")}),
       {"|dup", "|dup"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = testsupport::VolName("n", n++);
    ASSERT_EQ("", MountError(c.bytes, name));
    EXPECT_EQ(c.want, Listing(name));
  }
  // The number in each volume name is the index of its case: n5.wad has the duplicates, n3.wad the
  // folders and n1.wad the long SPAK name. A new case in the middle of the table shifts these.
  EXPECT_EQ("second", Content("n5.wad::DUP"));  // the later one wins
  EXPECT_EQ("2", Content("n3.wad::sound/\xE7\xE2\xF3\xEA.wav"));
  EXPECT_EQ("x", Content("n1.wad::" + spak120));
}

TEST_P(PakTest, EntriesAreWindowsOnTheStoredBytes) {
  TPakEntry beyond = PakEntry("beyond", "");
  beyond.offset = 1000000;
  beyond.size = 1000;
  Mount(BuildPak({PakEntry("a", "alpha"), PakEntry("b", std::string(70000, 'b')), beyond}));
  EXPECT_EQ("alpha", Content("test.wad::a"));
  EXPECT_EQ(std::string(70000, 'b'), Content("test.wad::b"));
  // Sizes are not compared with the file: the window comes up short when read in full.
  auto st = reg.FileOpenEx("test.wad::beyond");
  EXPECT_EQ(1000, st->Size());
  EXPECT_THROW(ReadAll(*st), EStreamError);
}

TEST_P(PakTest, PrefixRoutesTheArchive) {
  const std::vector<uint8_t> pak = BuildPak({PakEntry("a", "a")});
  size_t n = 0;
  for (const char* prefix : {"pak", "PAK", "sin", "SIN"}) {
    SCOPED_TRACE(prefix);
    const std::string name = std::string(prefix) + ":" + testsupport::VolName("v", n++);  // one volume each
    ASSERT_EQ("", MountError(pak, name));
    EXPECT_EQ("a", Content(name + "::a"));
  }
  // A good archive is refused when its prefix leads to another reader; its contents do not get it
  // a second try.
  EXPECT_EQ(NoFactoryFor("zip:test.wad"), MountError(pak, "zip:test.wad"));
  const std::vector<uint8_t> kvwad = BuildKvwad({KvwadEntry("A", "a")});
  EXPECT_EQ(NoFactoryFor("pak:k.wad"), MountError(kvwad, "pak:k.wad"));
  EXPECT_EQ(NoFactoryFor("SIN:k.wad"), MountError(kvwad, "SIN:k.wad"));
}

TEST_P(PakTest, EveryTruncationAndEveryFlippedHeaderByteFailsCleanly) {
  const std::vector<uint8_t> full = BuildPak({PakEntry("dir/a", "aaaa"), PakEntry("b", "bb")});
  // The directory comes last in the file, so losing even one byte makes it run past the end and no
  // shorter length mounts.
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string name = testsupport::VolName("t", len);
    EXPECT_EQ(NoFactoryFor(name), MountError({full.begin(), full.begin() + static_cast<long>(len)}, name));
  }
  for (size_t at = 0; at < full.size(); ++at) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> damaged = full;
    // In the highest byte of an offset or length this flips the sign; in a name or in the data the
    // archive may still mount. Either outcome is accepted, but whatever mounts must also get
    // through reading all its entries.
    damaged[at] ^= 0x80;
    const std::string name = testsupport::VolName("f", at);
    if (MountError(damaged, name).empty()) ReadEveryEntry(name);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, PakTest, ::testing::Values(TSourceKind::Memory, TSourceKind::ShortReads),
                         testsupport::SourceName);

TEST(PakFactoryTest, FailuresOfTheFactoryItself) {
  TSFSPackVolumeFactory factory;
  // Eleven bytes are one short of the header, so the stream's own failure comes through. The other
  // two are long enough to be read and are refused as foreign formats.
  const struct {
    std::vector<uint8_t> bytes;
    const char* want;
  } kCases[] = {
      {Bytes(std::string_view("PACK\0\0\0\0\0\0\0", 11)), "Stream read error"},
      {BuildZip({}), "invalid archive"},
      {BuildKvwad({KvwadEntry("A", "a")}), "invalid archive"},
  };
  for (const auto& c : kCases) {
    TMemoryStream st(c.bytes);
    try {
      factory.Produce("", "", st);
      ADD_FAILURE() << "no failure for " << c.want;
    } catch (const EPakmillError& e) {
      EXPECT_STREQ(c.want, e.what());
    }
  }
}

TEST(PakVolumeTest, AVolumeOfNoKnownKindCannotReadItsDirectory) {
  // The bytes are an empty PACK that would mount in the normal way, so the kind passed to the
  // volume is what makes it fail.
  TMemoryStream st(BuildPak({}));
  TSFSPackVolume vol("", &st, sfspvNone);
  // The inner catch checks the text and throws again, because EXPECT_THROW would otherwise see no
  // exception and report a failure.
  EXPECT_THROW(
      {
        try {
          vol.ReadDirectory();
        } catch (const ESFSError& e) {
          EXPECT_STREQ("invalid archive", e.what());
          throw;
        }
      },
      ESFSError);
  TSFSZipVolume zipVol("", &st, sfszvNone);
  EXPECT_THROW(zipVol.ReadDirectory(), ESFSError);
}

}  // namespace
}  // namespace pakmill
