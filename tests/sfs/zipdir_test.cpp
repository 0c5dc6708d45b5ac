// The ZIP reader through the registry: the central directory and scan modes, which entries are
// listed under which names, the archives of other writers, CRC checking and damaged archives.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "archive_builders.h"
#include "sfs/reader_fixture.h"
#include "shared/xstreams.h"
#include "support/files.h"

namespace pakmill {
namespace {

using testsupport::NoFactoryFor;
using testsupport::TSourceKind;
using Names = std::vector<std::string>;
using Entries = std::vector<TZipEntry>;

// Cyrillic "Привет" in Windows-1251 and in UTF-8.
const std::string kPrivet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
// UTF-8 takes two bytes for each of these letters, Windows-1251 one: 12 bytes against 6. A name
// that was not converted therefore can't pass for one that was.
const std::string kPrivetUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

// Local headers only, then an end record that announces an empty central directory: the
// reader scans the local headers from the start.
std::vector<uint8_t> ScanOnlyZip(const Entries& entries) {
  // With `centralDirectory` off, `BuildZip` ends after the last entry. The end record that an
  // archive of no entries consists of is then appended. Without it a scan runs into the end of the
  // stream and the archive isn't mounted, as the cut.wad case below shows.
  TZipOptions noCentral;
  noCentral.centralDirectory = false;
  std::vector<uint8_t> out = BuildZip(entries, noCentral);
  const std::vector<uint8_t> end = BuildZip({});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// These helpers take the entry by value and return the changed copy, so they nest around
// `ZipStored` and `ZipDeflated` inside an initialiser list. In the flags, bit 0 (0x0001) marks
// encryption and bit 11 (0x0800) a UTF-8 name.
TZipEntry WithFlags(TZipEntry e, uint16_t flags) {
  e.flags = flags;
  return e;
}
// Changes the method number alone and leaves the content as the builder set it. That is enough for
// entries the reader has to leave out by their number.
TZipEntry WithMethod(TZipEntry e, uint16_t method) {
  e.method = method;
  return e;
}
// The default version 1 is the one the reader accepts; passing 2 gives a field it has to ignore in
// favour of the ordinary name.
TZipEntry WithUnicodePath(TZipEntry e, std::string utf8, uint8_t version = 1) {
  e.unicodePath = std::move(utf8);
  e.unicodePathVersion = version;
  return e;
}
// Puts the sizes behind the data instead of in the local header. Such an entry can be read through
// the central directory, but it makes a scan fail unless it is a folder.
TZipEntry WithDescriptor(TZipEntry e) {
  e.dataDescriptor = true;
  return e;
}

// Each `TEST_P` runs once per source kind listed at the instantiation below. A listing is compared
// as strings of the form "folder/|name", with nothing before the bar for a member at the root.
class ZipDirTest : public testsupport::ReaderTest {
 protected:
  // Mounts in both modes (through the central directory and by scanning) and expects the same
  // listing from each.
  void ExpectListingInBothModes(const Entries& entries, const Names& want) {
    // Static, because a test may call this several times on one registry and each mount needs a
    // volume name of its own. The increment waits for the second name, so cd and scan of one call
    // share a number.
    static int n = 0;
    const std::string cd = testsupport::VolName("cd", n);
    const std::string scan = testsupport::VolName("scan", n++);
    ASSERT_EQ("", MountError(BuildZip(entries), cd));
    EXPECT_EQ(want, Listing(cd)) << "central directory mode";
    ASSERT_EQ("", MountError(ScanOnlyZip(entries), scan));
    EXPECT_EQ(want, Listing(scan)) << "scan mode";
  }
  // A damaged archive is either not recognised or refused as damaged, with the member named.
  static void ExpectMountRefused(const std::string& name, const std::string& err) {
    // `NoFactoryFor(name)` is the message for an archive no reader took, so it has to be given the
    // same name that was mounted. Any other message must be the one about damage.
    if (err != NoFactoryFor(name)) {
      EXPECT_NE(std::string::npos, err.find("the ZIP archive is damaged")) << err;
    }
  }
};

// Every case goes through both modes, since the two ways of finding entries must agree on names,
// order and what is left out. The dropped entries often stand before a good one, which shows that
// the reader steps over their data correctly.
TEST_P(ZipDirTest, WhichEntriesAreListedAndUnderWhichNames) {
  struct Case {
    const char* what;
    Entries entries;
    Names want;
  };
  // Expected names are always in Windows-1251 with "/" as the delimiter. For example
  // "dir\file.txt" becomes "dir/|file.txt", "/lead.txt" loses its leading slash, and an entry with
  // an empty name disappears like a folder.
  const std::vector<Case> cases = {
      {"stored and deflated, with folders",
       {ZipStored("a.txt", "a"), ZipDeflated("maps/level1.dat", "l1"), ZipDeflated("/lead.txt", "x")},
       {"|a.txt", "maps/|level1.dat", "|lead.txt"}},
      {"folder entries are dropped, a backslash is a delimiter",
       {ZipStored("dir/", ""), ZipStored("dir\\", ""), ZipStored("dir\\file.txt", "f"), ZipStored("", "")},
       {"dir/|file.txt"}},
      {"encrypted and method-12 entries are dropped, those after them kept",
       {ZipStored("one", "1"), WithFlags(ZipStored("secret", "s"), 0x0001), WithMethod(ZipStored("bzip2", "bz"), 12),
        ZipDeflated("two", "2")},
       {"|one", "|two"}},
      {"a Windows-1251 name is kept, the same name in UTF-8 converted, whatever bit 11 says",
       {ZipStored(kPrivet1251 + ".txt", "c"), WithFlags(ZipStored(kPrivetUtf8 + "1.txt", "u"), 0x0800),
        ZipStored(kPrivetUtf8 + "2.txt", "u")},
       {"|" + kPrivet1251 + ".txt", "|" + kPrivet1251 + "1.txt", "|" + kPrivet1251 + "2.txt"}},
      {"a Unicode Path field of version 1 replaces the name, version 2 is skipped",
       {WithUnicodePath(ZipStored(kPrivet1251, "1"), "\xD0\x9C\xD0\xB8\xD1\x80/v1.txt"),
        WithUnicodePath(ZipStored("ascii.txt", "2"), kPrivetUtf8 + ".txt"),
        WithUnicodePath(ZipStored("kept.txt", "3"), "other.txt", 2)},
       {"\xCC\xE8\xF0/|v1.txt", "|" + kPrivet1251 + ".txt", "|kept.txt"}},
      {"a Unicode Path field that names a folder drops the entry",
       {WithUnicodePath(ZipStored("file", "1"), "folder/"), ZipStored("after", "2")},
       {"|after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectListingInBothModes(c.entries, c.want);
  }
}

// A character Windows-1251 lacks turns into one "?", and `Utf8Name` then carries the full path in
// UTF-8. When nothing was lost it stays empty, so callers can tell the two situations apart.
TEST_P(ZipDirTest, NamesWindows1251CannotHoldKeepTheirUtf8Form) {
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";  // two characters
  const std::string cafe = "caf\xC3\xA9";
  // The UTF-8 form can come from a flagged name, a Unicode Path field or an unflagged name that is
  // valid UTF-8; one entry covers each source.
  const Entries entries = {
      WithFlags(ZipStored(japanese + ".txt", "1"), 0x0800),
      WithUnicodePath(ZipStored("cafe.txt", "2"), "d\\" + cafe + ".txt"),
      ZipStored(kPrivetUtf8 + ".txt", "3"),                // Windows-1251 holds it: nothing kept
      ZipStored("./" + japanese + "/../x/" + cafe, "4"),  // normalised in step with the name
      ZipStored("plain.txt", "5"),
      ZipStored(std::string("z\0", 2), "6"),  // a zero byte is no lost character
  };
  ASSERT_EQ("", MountError(BuildZip(entries), "u.wad"));
  auto list = reg.FileList("u.wad");
  ASSERT_NE(list, nullptr);
  Names got;
  // Joins both forms with a bar, so an entry that kept no UTF-8 form ends in "|".
  for (int32_t i = 0; i < list->Count(); ++i) {
    const TSFSFileInfo& f = *list->File(i);
    got.push_back(f.Path() + f.Name() + "|" + f.Utf8Name());
  }
  // Normalising removes each "./" pair: the leading one goes, and "../x" loses its last two
  // characters before the x and becomes ".x". Both forms must change alike. The backslash in
  // "?\?/" prevents a trigraph, which older C++ standards read as a backslash, and the length 3
  // keeps the zero byte that would otherwise end the string.
  EXPECT_EQ(got, (Names{"??.txt|" + japanese + ".txt", "d/caf?.txt|d/" + cafe + ".txt", kPrivet1251 + ".txt|",
                        "?\?/.x/caf?|" + japanese + "/.x/" + cafe, "plain.txt|", std::string("z\0|", 3)}));
}

// An entry's data begins after the name and the whole extra area, whose length the local header
// gives. Broken records inside that area must therefore neither move the data nor hide the entry.
TEST_P(ZipDirTest, MalformedExtraFieldsAreSkippedAndTheDataStillFound) {
  TZipEntry overlong = ZipDeflated("overlong.txt", "content one");
  // Extra records start with a two-byte id and a two-byte size, low byte first: 0x1234, then
  // 0x0050 = 80. Trusting that size would lead past the area into the data.
  overlong.localExtra = {0x34, 0x12, 0x50, 0x00, 1, 2, 3, 4};  // announces 80 bytes, has 4
  TZipEntry tiny = ZipStored("tiny.txt", "content two");
  // Id 0x7075 with 5 bytes of payload: the version and a four-byte CRC, leaving a name of length
  // 0. The ordinary name has to stay.
  tiny.localExtra = {0x75, 0x70, 0x05, 0x00, 1, 0, 0, 0, 0};  // Unicode Path with no name
  TZipEntry stub = ZipStored("stub.txt", "content three");
  // An id without its size, so even the record header can't be read whole.
  stub.localExtra = {0x75, 0x70};  // fewer than 4 bytes
  const Entries entries = {overlong, tiny, stub};
  // Listing alone would not reveal a wrong data offset, which is why the contents are read as well
  // afterwards.
  ExpectListingInBothModes(entries, {"|overlong.txt", "|tiny.txt", "|stub.txt"});
  Mount(BuildZip(entries));
  EXPECT_EQ("content one", Content("test.wad::overlong.txt"));
  EXPECT_EQ("content two", Content("test.wad::tiny.txt"));
  EXPECT_EQ("content three", Content("test.wad::stub.txt"));
}

TEST_P(ZipDirTest, TheCentralDirectoryIsFoundAndFollowed) {
  const Entries entries = {ZipStored("first", "1"), ZipDeflated("second", "2"), ZipStored("third", "3")};
  struct Case {
    const char* what;
    TZipOptions opt;
    Names want;
  };
  // Writes the central records for the third, second and first entry while the local entries stay
  // in their order, so the listing shows which of the two the reader follows.
  TZipOptions reversed;
  reversed.centralOrder = {2, 1, 0};
  TZipOptions longComment = reversed;
  // 65535 is the most the 16-bit comment length can state, so the search has to reach back 22 +
  // 65535 bytes from the end of the file.
  longComment.comment = std::string(65535, 'c');
  // The false signature leaves 10 bytes up to the end of the file, counting itself, where an end
  // record needs 22. A backward search meets it first and must go on.
  longComment.comment.replace(65535 - 10, 4, "PK\x05\x06");  // too near the end to be one
  TZipOptions twoEnds;
  twoEnds.staleEndRecord = true;
  TZipOptions partial;
  // Only the second entry gets a central record. The other two still have sound local headers,
  // which must not bring them into the listing.
  partial.centralOrder = {1};
  const std::vector<Case> cases = {
      {"the listing follows the central directory order", reversed, {"|third", "|second", "|first"}},
      {"a comment of 65535 bytes: the end record is still found", longComment, {"|third", "|second", "|first"}},
      {"of two end records the later one is used", twoEnds, {"|first", "|second", "|third"}},
      {"entries missing from the central directory are not listed", partial, {"|second"}},
  };
  // Numbers the volumes in the order of the cases: c0.wad is the reversed archive and c1.wad the
  // one with the long comment. The content checks after the loop depend on that order.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = testsupport::VolName("c", n++);
    ASSERT_EQ("", MountError(BuildZip(entries, c.opt), name));
    EXPECT_EQ(c.want, Listing(name));
  }
  // In the reversed archives the position in the listing differs from the position in the file, so
  // the right content proves that data is found by the stored offset.
  EXPECT_EQ("2", Content("c0.wad::second"));
  EXPECT_EQ("3", Content("c1.wad::third"));
}

// Each refusal here is the "no factory" kind: the reader declines the archive as not its own and
// doesn't report damage.
TEST_P(ZipDirTest, ArchivesThatAreNotMountedOrEmpty) {
  const Entries entries = {ZipStored("a", "a"), ZipDeflated("b", "bbbb")};

  // Only an end record: a ZIP archive with no entries.
  ASSERT_EQ(22u, BuildZip({}).size());
  // An empty archive is valid, so mounting succeeds and the listing is merely empty.
  ASSERT_EQ("", MountError(BuildZip({}), "empty.wad"));
  EXPECT_EQ(Names{}, Listing("empty.wad"));

  // Cut before the central directory: the scan meets the end of the stream after the last entry.
  TZipOptions noCentral;
  // This differs from `ScanOnlyZip` only in the missing end record, and that alone decides between
  // a mounted archive and a refused one.
  noCentral.centralDirectory = false;
  EXPECT_EQ(NoFactoryFor("cut.wad"), MountError(BuildZip(entries, noCentral), "cut.wad"));

  // A self-extracting archive: something before the first local header.
  TZipOptions sfx;
  // The length is given because a string made from the literal alone would stop at the zero byte
  // after "MZ\x90".
  sfx.prefix = Bytes(std::string("MZ\x90\x00 stub of a self-extractor", 30));
  EXPECT_EQ(NoFactoryFor("sfx.wad"), MountError(BuildZip(entries, sfx), "sfx.wad"));

  // A central directory offset beyond the end of the file.
  std::vector<uint8_t> badOffset = BuildZip(entries);
  // With no comment the end record closes with the four-byte directory offset and a two-byte
  // comment length. The third byte from the end is thus the offset's highest, and 0x7F there makes
  // it at least 0x7F000000, some 2 billion.
  badOffset[badOffset.size() - 3] = 0x7F;
  EXPECT_EQ(NoFactoryFor("off.wad"), MountError(badOffset, "off.wad"));

  // Fewer than 4 bytes.
  EXPECT_EQ(NoFactoryFor("pk.wad"), MountError(Bytes("PK\x03"), "pk.wad"));
}

// Reads a stored archive from the zip folder of the fixtures, for bytes that `BuildZip` did not
// produce.
std::vector<uint8_t> Fixture(const std::string& name) {
  return ::pakmill::testing::ReadFixtureFile("zip/" + name);
}

// However a writer stored the names, the listing must give them in Windows-1251. The contents are
// UTF-8 text and must come back unconverted.
TEST_P(ZipDirTest, ArchivesOfOtherWritersWithCyrillicNames) {
  const std::string tekstury = "\xD2\xE5\xEA\xF1\xF2\xF3\xF0\xFB";  // Текстуры
  const std::string stena = "\xF1\xF2\xE5\xED\xE0.txt";              // стена.txt
  const std::string yolka = "\xB8\xEB\xEA\xE0.dat";                  // ёлка.dat
  // All the archives hold this same text of 20 lines, so one string serves every case.
  std::string stenaText;
  for (int i = 0; i < 20; ++i) stenaText += "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! Hello\n";

  struct Case {
    const char* file;
    Names want;
  };
  const std::vector<Case> cases = {
      {"infozip_cyrillic.zip", {tekstury + "/|" + stena, "|readme.txt", "|" + yolka}},
      {"infozip_stream.zip", {tekstury + "/|" + stena, "|readme.txt"}},
      {"python_cyrillic.zip", {tekstury + "/|" + stena, "|readme.txt", "|" + yolka}},
      {"python_stream.zip", {tekstury + "/|" + stena, "|readme.txt", "|" + yolka}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The "zip:" prefix becomes part of the volume name and has to be repeated in each path given
    // to `Content`.
    const std::string vol = std::string("zip:") + c.file;
    ASSERT_EQ("", MountError(Fixture(c.file), vol));
    EXPECT_EQ(c.want, Listing(vol));
    EXPECT_EQ(stenaText, Content(vol + "::" + tekstury + "/" + stena));
    // Asked for in capitals although it is listed as readme.txt: members are found regardless of
    // the case of Latin letters.
    EXPECT_EQ("readme text\n", Content(vol + "::README.TXT"));
    // infozip_stream.zip lists two members and lacks the third, so the check applies only where
    // three are expected.
    if (c.want.size() > 2) {
      EXPECT_EQ("\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0", Content(vol + "::" + yolka));
    }
  }
}

// The entries after each descriptor must be found too, so plain, deflated, stored and empty
// members are mixed in one archive.
TEST_P(ZipDirTest, DataDescriptorEntriesTakeTheirSizesFromTheCentralDirectory) {
  const std::string big(20000, 'z');
  TZipEntry storedDd = WithDescriptor(ZipStored("stored.txt", "stored with descriptor"));
  // The signature in front of a descriptor is optional; this entry goes without it.
  storedDd.descriptorSignature = false;
  const Entries entries = {ZipStored("plain.txt", "plain"), WithDescriptor(ZipDeflated("big.txt", big)), storedDd,
                           WithDescriptor(ZipDeflated("empty.txt", ""))};
  Mount(BuildZip(entries));
  EXPECT_EQ((Names{"|plain.txt", "|big.txt", "|stored.txt", "|empty.txt"}), Listing());
  EXPECT_EQ(big, Content("test.wad::big.txt"));
  EXPECT_EQ("stored with descriptor", Content("test.wad::stored.txt"));
  EXPECT_EQ("", Content("test.wad::empty.txt"));
  EXPECT_EQ("plain", Content("test.wad::plain.txt"));
}

TEST_P(ZipDirTest, DataDescriptorEntriesRefuseScanMode) {
  // Scanning cannot know where such an entry's data ends; the archive is refused as a whole.
  const Entries entries = {ZipStored("plain.txt", "plain"), WithDescriptor(ZipDeflated("dd.txt", "deferred"))};
  // Through the registry the reader's refusal shows only as "no factory", so the factory is called
  // directly below to check the reason.
  EXPECT_EQ(NoFactoryFor("test.wad"), MountError(ScanOnlyZip(entries)));
  // A new source over the same bytes, read from its start by `Produce`.
  auto st = testsupport::MakeSource(GetParam(), ScanOnlyZip(entries));
  TSFSZipVolumeFactory factory;
  try {
    factory.Produce("", "", *st);
    ADD_FAILURE() << "no failure";
  } catch (const ESFSError& e) {
    EXPECT_STREQ("entry \"dd.txt\" has its sizes only in a data descriptor", e.what());
  }

  // A folder entry has no data, so its descriptor is simply passed over.
  const Entries folders = {WithDescriptor(ZipStored("dir/", "")), ZipStored("dir/a.txt", "a")};
  // The listing and the content show that the scan really went on to the member behind the
  // folder's descriptor.
  ASSERT_EQ("", MountError(ScanOnlyZip(folders), "folders.wad"));
  EXPECT_EQ(Names{"dir/|a.txt"}, Listing("folders.wad"));
  EXPECT_EQ("a", Content("folders.wad::dir/a.txt"));
}

// Mounting succeeds for all of these, since the damage comes to light only when the data is read.
TEST_P(ZipDirTest, DamagedContentFailsTheCrcCheck) {
  TZipEntry badStored = ZipStored("dir/stored.txt", "stored content");
  badStored.crc = 0x12345678;
  TZipEntry badDeflated = ZipDeflated("deflated.txt", std::string(5000, 'd'));
  badDeflated.crc = 0;
  TZipEntry shortDeflated = ZipDeflated("short.txt", "short content");
  shortDeflated.unpackSize = 100;  // the data ends before the size the header promises
  // Size and CRC are both wrong here, while short2.txt has only the size wrong. Both must give the
  // same message, so the length is judged before the CRC.
  shortDeflated.crc = 1;
  TZipEntry shortGoodCrc = ZipDeflated("short2.txt", "short content");
  shortGoodCrc.unpackSize = 100;
  // More data than the header states, with the CRC-32 of the part it states: still damage.
  TZipEntry longGoodCrc = ZipDeflated("long.txt", "short content");
  longGoodCrc.unpackSize = 5;
  // The CRC of "short", the first 5 bytes of the content. A check that stopped after the stated 5
  // bytes would find nothing wrong; only the surplus gives the damage away.
  longGoodCrc.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("short"), 5));
  Mount(BuildZip({badStored, badDeflated, shortDeflated, shortGoodCrc, longGoodCrc,
                  ZipDeflated("good.txt", "good content")}));

  const struct {
    const char* name;
    const char* want;
  } kCases[] = {{"test.wad::dir/stored.txt", "CRC mismatch in dir/stored.txt"},
                {"test.wad::deflated.txt", "CRC mismatch in deflated.txt"},
                // The deflate stream ends before the size the header states, whatever the CRC.
                {"test.wad::short.txt", "the deflated data ends after 13 of the 100 bytes its header states"},
                {"test.wad::short2.txt", "the deflated data ends after 13 of the 100 bytes its header states"},
                {"test.wad::long.txt", "the deflated data holds more than the 5 bytes its header states"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Opening must not throw, so it stands outside the `try`; the error has to come from reading
    // to the end.
    auto st = reg.FileOpenEx(c.name);
    try {
      ReadAll(*st);
      ADD_FAILURE() << "no failure";
    } catch (const EPakmillError& e) {
      EXPECT_STREQ(c.want, e.what());
    }
  }
  // Damaged neighbours don't spoil a good member of the same archive.
  EXPECT_EQ("good content", Content("test.wad::good.txt"));
}

TEST_P(ZipDirTest, AListedMemberWhoseLocalHeaderIsNotWhereTheDirectorySaysIsDamage) {
  const Entries entries = {ZipStored("one.txt", "abc"), ZipDeflated("two.txt", std::string(300, 't')),
                           ZipStored("three.txt", "hello")};
  const std::vector<uint8_t> good = BuildZip(entries);
  TZipOptions noCentral;
  noCentral.centralDirectory = false;
  // An archive of the first entry alone, without a directory, is exactly as long as the distance
  // to the second local header.
  const size_t second = BuildZip({entries[0]}, noCentral).size();  // where two.txt's header begins
  // The second central record's local header offset, one byte off and far off.
  const size_t cdOfs = good[good.size() - 6] | good[good.size() - 5] << 8;
  // Skips the first central record, 46 fixed bytes and the 7 of "one.txt", then goes 42 bytes into
  // the second, where its local header offset is kept: cdOfs + 95 in all.
  const size_t field = cdOfs + (46 + 7) + 42;
  // Guards the arithmetic above: if the builder's layout changed, the test would stop here and not
  // patch some other field.
  ASSERT_EQ(second, size_t{good[field]} | size_t{good[field + 1]} << 8);
  const struct {
    uint32_t ofs;
    std::string want;
  } kCases[] = {
      {static_cast<uint32_t>(second + 1), "the central directory places member \"two.txt\" at offset " +
                                              std::to_string(second + 1) +
                                              ", where no local header begins: the ZIP archive is damaged"},
      {0xFFFFFF00,
       "the local header of member \"two.txt\" (at offset 4294967040 by the central directory) runs past the end "
       "of the file: the ZIP archive is damaged"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ofs);
    std::vector<uint8_t> bytes = good;
    // Stores the offset low byte first, so 0xFFFFFF00 becomes 00 FF FF FF. Only this field differs
    // from the good archive, yet the whole mount is refused.
    for (int i = 0; i < 4; ++i) bytes[field + i] = static_cast<uint8_t>(c.ofs >> (8 * i));
    EXPECT_EQ(c.want, MountError(bytes, testsupport::VolName("off", n++)));
  }
  // Without a central directory a scan ends at the first other signature, quietly.
  std::vector<uint8_t> scanned = BuildZip({entries[0], entries[1]}, noCentral);
  for (char c : std::string("JUNKJUNK")) scanned.push_back(static_cast<uint8_t>(c));
  ASSERT_EQ("", MountError(scanned, "scan.wad"));
  EXPECT_EQ((Names{"|one.txt", "|two.txt"}), Listing("scan.wad"));
}

// Left-out members are recorded in archive order under their normalised names, "dir\b.txt" as
// "dir/b.txt". The encrypted folder "enc/" is missing from the record, because folders are dropped
// without a reason being given.
TEST_P(ZipDirTest, MembersLeftOutAreNamedWithTheReason) {
  Mount(BuildZip({WithFlags(ZipStored("secret.txt", "x"), 1), WithMethod(ZipStored("dir\\b.txt", "x"), 12),
                  WithMethod(ZipStored("l.txt", "x"), 14), WithMethod(ZipStored("w.txt", "x"), 77),
                  WithFlags(ZipStored("enc/", ""), 1), ZipStored("ok.txt", "ok")}));
  EXPECT_EQ(Names{"|ok.txt"}, Listing("test.wad"));
  std::vector<std::string> leftOut;
  for (const TSFSVolume::TLeftOut& e : reg.FileList("test.wad")->Volume()->FLeftOut) {
    leftOut.push_back(e.name + ": " + e.reason);
  }
  EXPECT_EQ((Names{"secret.txt: it is encrypted",
                   "dir/b.txt: it is compressed with method 12 (bzip2), which pakmill does not unpack",
                   "l.txt: it is compressed with method 14 (LZMA), which pakmill does not unpack",
                   "w.txt: it is compressed with method 77, which pakmill does not unpack"}),
            leftOut);
}

// The CRC covers the whole content, so it can be judged only after an unbroken read from offset 0
// to the end. The wrong CRC makes it visible which reads are checked.
TEST_P(ZipDirTest, OnlyAReadFromTheStartIsChecked) {
  TZipEntry bad = ZipDeflated("bad.txt", "0123456789abcdefghij");
  bad.crc = 7;
  Mount(BuildZip({bad}));
  auto st = reg.FileOpenEx("test.wad::bad.txt");
  char buf[20];
  st->Seek(10, TSeekOrigin::Beginning);
  st->ReadBuffer(buf, 10);  // a read out of sequence cannot be checked
  EXPECT_EQ("abcdefghij", std::string(buf, 10));
  st->Seek(0, TSeekOrigin::Beginning);
  // Reads 0 to 5, skips to 12 and reads up to 20. The end is reached, but 7 bytes never passed
  // through the check, so no error may be raised.
  st->ReadBuffer(buf, 5);
  st->Seek(12, TSeekOrigin::Beginning);  // a skip stops the check
  st->ReadBuffer(buf, 8);
  st->Seek(0, TSeekOrigin::Beginning);
  // Going back to 0 starts a new check despite the earlier skip, and the call that delivers the
  // last of the 20 bytes throws.
  EXPECT_THROW(st->ReadBuffer(buf, 20), XStreamError);
}

// Guards against false alarms: CRC state left over from a partial read or an earlier full one must
// not make a good member fail.
TEST_P(ZipDirTest, AGoodEntryReadsAnyNumberOfTimesAndInAnyOrder) {
  const std::string text = "0123456789abcdefghij";
  Mount(BuildZip({ZipDeflated("d.txt", text), ZipStored("s.txt", text)}));
  for (const char* name : {"test.wad::d.txt", "test.wad::s.txt"}) {
    SCOPED_TRACE(name);
    auto st = reg.FileOpenEx(name);
    char head[4];
    st->ReadBuffer(head, 4);  // what content detection does, before the packer reads it all
    st->Seek(0, TSeekOrigin::Beginning);
    std::vector<uint8_t> all = ReadAll(*st);
    EXPECT_EQ(text, std::string(all.begin(), all.end()));
    // Repeated without a `Seek` in between; the full text is expected again.
    all = ReadAll(*st);
    EXPECT_EQ(text, std::string(all.begin(), all.end()));
    char tail[10];
    st->Seek(10, TSeekOrigin::Beginning);  // out of sequence: not checked, not refused
    st->ReadBuffer(tail, 10);
    EXPECT_EQ(text.substr(10), std::string(tail, 10));
  }
}

// The archive combines a backslash name, a data descriptor and a Unicode Path field, so the cuts
// and flips pass through each of these structures. Mounting is allowed as well as refusal, but a
// refusal must carry one of the two accepted messages.
TEST_P(ZipDirTest, EveryTruncationAndEveryFlippedByteFailsCleanly) {
  TZipEntry dd = WithDescriptor(ZipDeflated("dd.txt", std::string(200, 'x')));
  const std::vector<uint8_t> full = BuildZip({ZipStored("dir\\a.txt", "aaaa"), dd,
                                              WithUnicodePath(ZipDeflated("u", "uu"), kPrivetUtf8)});
  int mounted = 0;
  // Runs from an empty file up to and including the complete archive.
  for (size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string name = testsupport::VolName("t", len);
    const std::string err = MountError({full.begin(), full.begin() + static_cast<long>(len)}, name);
    if (!err.empty()) {
      ExpectMountRefused(name, err);
      continue;
    }
    ++mounted;
    ReadEveryEntry(name);
  }
  // The complete archive accounts for one mount, so at least one shortened form has to mount too.
  // Otherwise the reading of cut archives would go untested.
  EXPECT_GT(mounted, 1);
  for (size_t at = 0; at < full.size(); ++at) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> damaged = full;
    // XOR with 0xFF inverts all eight bits, so the byte is certain to change whatever its value.
    damaged[at] ^= 0xFF;
    const std::string name = testsupport::VolName("f", at);
    const std::string err = MountError(damaged, name);
    if (err.empty()) {
      ReadEveryEntry(name);
    } else {
      ExpectMountRefused(name, err);
    }
  }
}

TEST_P(ZipDirTest, CentralRecordsSharingALocalHeaderAreRefused) {
  // One local header with the longest name, and a thousand 46-byte central records that all
  // point at it: listing them would turn 110 KB into 64 MB of names.
  TZipOptions noCentral;
  noCentral.centralDirectory = false;
  std::vector<uint8_t> bytes = BuildZip({ZipStored(std::string(65535, 'a'), "x")}, noCentral);
  // Appends the low `n` bytes of `v`, lowest first, as ZIP stores its numbers.
  const auto put = [&bytes](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Taken before the records are added: the directory begins right after the single local entry.
  const uint32_t cdOfs = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 1000; ++i) {
    put(0x02014B50, 4);
    for (int k = 0; k < 42; ++k) bytes.push_back(0);  // all lengths 0, local header offset 0
  }
  const uint32_t cdSize = static_cast<uint32_t>(bytes.size()) - cdOfs;
  put(0x06054B50, 4);
  // These 8 bytes hold the disk numbers and both entry counts. The counts say 0 while the
  // directory size says 46000, so the overlap is found only if the reader goes by the size.
  put(0, 8);
  put(cdSize, 4);
  put(cdOfs, 4);
  put(0, 2);

  // The registry reports only that no reader took the archive; the direct call below shows that
  // the overlap was the cause.
  EXPECT_EQ(NoFactoryFor("test.wad"), MountError(bytes));
  auto st = testsupport::MakeSource(GetParam(), bytes);
  TSFSZipVolumeFactory factory;
  try {
    factory.Produce("", "", *st);
    ADD_FAILURE() << "no failure";
  } catch (const ESFSError& e) {
    EXPECT_STREQ("local headers overlap", e.what());
  }
}

// Each of these prefixes leads to the ZIP reader, in the mixed case given. With "pak:" the same
// valid bytes are refused, so the prefix outweighs the content.
TEST_P(ZipDirTest, PrefixRoutesTheArchive) {
  const std::vector<uint8_t> bytes = BuildZip({ZipStored("a", "a")});
  for (const char* prefix : {"zip", "PK3", "kvz", "KvWad", "kvzip"}) {
    SCOPED_TRACE(prefix);
    const std::string name = std::string(prefix) + ":test.wad";
    ASSERT_EQ("", MountError(bytes, name));
    EXPECT_EQ("a", Content(name + "::a"));
  }
  EXPECT_EQ(NoFactoryFor("pak:test.wad"), MountError(bytes, "pak:test.wad"));
}

// `::testing` needs its leading colons: inside `pakmill` a plain `testing` would mean
// `pakmill::testing`, the namespace `Fixture` uses.
INSTANTIATE_TEST_SUITE_P(Sources, ZipDirTest, ::testing::Values(TSourceKind::Memory, TSourceKind::ShortReads),
                         testsupport::SourceName);

// `ReadLFH` expects the stream just behind the four-byte signature: the 26 bytes are the rest of
// the fixed 30-byte header. It stops at position 26, leaving the name and the extra area to the
// caller.
TEST(ReadLFHTest, ReadsTheFieldsInOrder) {
  // Numbers are stored low byte first, so 1, 2, 3, 4 gives 0x04030201. Nearly every field has a
  // value of its own, which exposes fields read in the wrong order or width.
  const uint8_t raw[26] = {20, 3, 0x08, 0x08, 8, 0, 1, 2, 3, 4, 0xEF, 0xBE, 0xAD, 0xDE,
                           10, 0, 0, 0, 20, 0, 0, 0, 5, 0, 9, 0};
  TMemoryStream st(std::vector<uint8_t>(std::begin(raw), std::end(raw)));
  TZLocalFileHeader h;
  ReadLFH(st, h);
  EXPECT_EQ(20, h.Version);
  EXPECT_EQ(3, h.HostOS);
  EXPECT_EQ(0x0808, h.Flags);
  EXPECT_EQ(8, h.Method);
  EXPECT_EQ(0x04030201u, h.Time);
  EXPECT_EQ(0xDEADBEEFu, h.CRC);
  EXPECT_EQ(10u, h.PackSz);
  EXPECT_EQ(20u, h.UnpackSz);
  EXPECT_EQ(5, h.FNameSz);
  EXPECT_EQ(9, h.LocalExtraSz);
  EXPECT_EQ(26, st.Position());

  // One byte short, so the last field, the extra length, is cut in half and the read must throw
  // rather than return a partly filled header.
  TMemoryStream shortSt(std::vector<uint8_t>(std::begin(raw), std::begin(raw) + 25));
  EXPECT_THROW(ReadLFH(shortSt, h), EStreamError);
}

}  // namespace
}  // namespace pakmill
