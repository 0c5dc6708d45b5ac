// The volume registry: factories, mounting, listings, opening by virtual name, the release of
// temporary volumes and the disk look-up. Every test works on its own registry.
#include "sfs/sfs.h"

#include <gtest/gtest.h>

#include "support/error_of.h"
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fake_volume.h"
#include "platform/platform.h"
#include "sfs/sfs_internal.h"
#include "support/streams.h"
#include "support/tempdir.h"

namespace pakmill::testing {
namespace {

std::string ReadText(TStream& st) {
  const auto bytes = ReadAll(st);
  return std::string(bytes.begin(), bytes.end());
}

// The magic decides which fake factory recognises the bytes: the default suits the one that
// answers to the "FAKE" prefix, and the prefix test passes "OTHR" to get content for the other
// one.
std::unique_ptr<TStream> MemArchive(const std::vector<TFakeEntry>& entries, std::string_view magic = "FAKE") {
  return std::make_unique<TMemoryStream>(FakeArchive(entries, magic));
}

using ::pakmill::testing::ErrorOf;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake volumes report to counters that outlive a single test, so they are cleared before
    // anything is mounted. Without this the exact numbers checked for `produced` and `recycled`
    // would include volumes from earlier tests in the same process.
    FakeStats() = {};
    reg.RegisterVolumeFactory(std::make_unique<TFakeFactory<0>>());
    reg.RegisterVolumeFactory(std::make_unique<TFakeFactory<1>>());
    // Keep the look-up away from the real current and program directories unless a test asks.
    reg.Settings().sfsDiskEnabled = false;
  }

  // A released volume leaves a null slot in Volumes() until the next one is created, so the size
  // of that list is no measure of what is mounted. Counting the filled slots gives the real
  // number.
  int Mounted() const {
    int n = 0;
    for (const auto& r : reg.Volumes()) n += r != nullptr;
    return n;
  }
  // Names are compared without regard to case under Windows-1251 rules, and emptied slots are
  // skipped. The pointer still belongs to the registry and dangles once that volume is released,
  // so fetch it again after anything that may close a stream or listing.
  const TVolumeInfo* Record(std::string_view packName) const {
    for (const auto& r : reg.Volumes()) {
      if (r && StrEquCI1251(r->FPackName, packName)) return r.get();
    }
    return nullptr;
  }
  std::string DiskArchive(std::string_view rel, const std::vector<TFakeEntry>& entries) {
    return tmp.WriteFile(rel, FakeArchive(entries));
  }

  TTempDir tmp;
  TSFSRegistry reg;  // after tmp: files are closed before the directory goes
};

// ---- factories ----

TEST_F(RegistryTest, RefusesASecondFactoryOfTheSameClass) {
  // Each template argument makes a distinct class, which is why SetUp can register <0> and <1>
  // side by side while a second <0> is refused. A null factory is ignored without an error, so the
  // count stays at 2.
  EXPECT_EQ(ErrorOf([&] { reg.RegisterVolumeFactory(std::make_unique<TFakeFactory<0>>()); }),
            "duplicate factories are not allowed");
  reg.RegisterVolumeFactory(nullptr);
  EXPECT_EQ(reg.Factories().size(), 2u);
}

TEST_F(RegistryTest, AFailingFactoryCountsAsNotRecognising) {
  TSFSRegistry r;
  // The throwing factory is registered ahead of the working one, so it is asked first. The mount
  // can succeed just when its exception is swallowed and the next factory still gets the stream.
  r.RegisterVolumeFactory(std::make_unique<TThrowingFactory>());
  r.RegisterVolumeFactory(std::make_unique<TFakeFactory<0>>());
  auto st = MemArchive({{"", "a", "x"}});
  ASSERT_TRUE(r.AddSubDataFile("m", st, false));
  auto f = r.FileOpenEx("m::a");
  EXPECT_EQ(ReadText(*f), "x");
}

TEST_F(RegistryTest, APrefixSelectsTheFactory) {
  auto fake = MemArchive({{"", "a", "x"}});
  // The content is of the FAKE kind, yet the mount fails: a prefix rules out the factories that do
  // not answer to it, even one that would recognise the bytes. The same stream then mounts as
  // "FAKE:m", so the failed attempt left it usable.
  EXPECT_EQ(ErrorOf([&] { reg.AddDataFileEx("othr:m", &fake, TSFSPlace::AsIs, TSFSLifetime::AsIs); }),
            "no factory for \"othr:m\"");
  ASSERT_NE(fake, nullptr);  // a supplied stream stays the caller's on failure
  EXPECT_EQ(reg.AddDataFileEx("FAKE:m", &fake, TSFSPlace::AsIs, TSFSLifetime::AsIs), 0);
  EXPECT_EQ(fake, nullptr);
  EXPECT_EQ(reg.Volumes()[0]->FPackName, "FAKE:m");
  // "ab:c" has its colon too early for a prefix: any factory may take it.
  auto other = MemArchive({}, "OTHR");
  EXPECT_EQ(reg.AddDataFileEx("ab:c", &other, TSFSPlace::AsIs, TSFSLifetime::AsIs), 1);
}

// ---- mounting ----

TEST_F(RegistryTest, MountsASuppliedStreamAsATemporaryVolume) {
  // The part after "|" becomes the volume's name, so "mem|v" is found as "v". Of the three entries
  // the last has neither path nor name and is dropped, which leaves a count of 2 and makes File(2)
  // out of range.
  auto st = MemArchive({{"", "\\Maps\\Level1.dat", "lvl"}, {"", "dir/", ""}, {"", "", "gone"}});
  // The address is saved before mounting because success moves the stream into the registry and
  // leaves `st` null. It later proves that the record owns this very object and that the volume
  // reads from it without owning it.
  TStream* raw = st.get();
  ASSERT_TRUE(reg.AddSubDataFile("mem|v", st, false));
  EXPECT_EQ(st, nullptr);
  ASSERT_EQ(reg.Volumes().size(), 1u);
  const TVolumeInfo& rec = *reg.Volumes()[0];
  EXPECT_EQ(rec.FPackName, "v");
  EXPECT_EQ(rec.FStream.get(), raw);
  EXPECT_EQ(rec.FVolume->FFileStream, raw);
  EXPECT_TRUE(rec.FNoDiskFile);
  EXPECT_FALSE(rec.FPermanent);
  EXPECT_EQ(rec.FOpenedFilesCount, 0);
  EXPECT_EQ(FakeStats().fileNames, std::vector<std::string>{""});

  auto list = reg.FileList("v");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->File(0)->Path(), "Maps/");
  EXPECT_EQ(list->File(0)->Name(), "Level1.dat");
  EXPECT_EQ(list->File(1)->Path(), "dir/");
  EXPECT_EQ(list->File(1)->Name(), "");
  EXPECT_EQ(list->File(2), nullptr);
  EXPECT_EQ(list->File(-1), nullptr);
  EXPECT_EQ(list->Volume(), rec.FVolume.get());
}

TEST_F(RegistryTest, ReadsAVolumeThroughAStreamThatReadsInSmallPieces) {
  // A single differing byte deep in the data makes a lost, repeated or shifted piece visible,
  // which 5000 equal bytes could hide. The source hands out less than is asked for, so code that
  // took one Read for a complete one would cut the directory or the content short.
  std::string big(5000, 'q');
  big[4321] = 'Z';
  std::unique_ptr<TStream> st =
      std::make_unique<TShortReadStream>(FakeArchive({{"", "small", "abc"}, {"d", "big", big}}));
  ASSERT_TRUE(reg.AddSubDataFile("short", st, false));
  auto f = reg.FileOpenEx("short::d/big");
  EXPECT_EQ(f->Size(), 5000);
  EXPECT_EQ(ReadText(*f), big);
  EXPECT_EQ(ReadText(*reg.FileOpenEx("short::small")), "abc");
}

TEST_F(RegistryTest, ASubDataNameConflictLeavesTheStreamToTheCaller) {
  auto first = MemArchive({});
  ASSERT_TRUE(reg.AddSubDataFile("name", first, true));
  auto second = MemArchive({});
  // Volume names are unique regardless of case, so "NAME" collides with "name". The plain form
  // reports this as false and the Ex form throws; both leave `second` filled, which lets the same
  // stream serve for the two attempts.
  EXPECT_FALSE(reg.AddSubDataFile("NAME", second, true));
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(ErrorOf([&] { reg.AddDataFileEx("Name", &second, TSFSPlace::AsIs, TSFSLifetime::AsIs); }),
            "subdata name conflict");
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(Mounted(), 1);
}

TEST_F(RegistryTest, NoFactoryForUnknownContent) {
  std::unique_ptr<TStream> junk = std::make_unique<TMemoryStream>(std::vector<uint8_t>{'J', 'U', 'N', 'K', 0, 0});
  EXPECT_FALSE(reg.AddSubDataFile("junk", junk, false));
  EXPECT_NE(junk, nullptr);
  const std::string path = tmp.WriteFile("junk.bin", "not an archive");
  EXPECT_EQ(ErrorOf([&] { reg.AddDataFileEx(path, nullptr, TSFSPlace::AsIs, TSFSLifetime::Permanent); }),
            "no factory for \"" + path + "\"");
  // The plain form meets the same failure as the Ex call above but turns it into false. Neither
  // attempt may leave a record behind, not even an empty slot.
  EXPECT_FALSE(reg.AddDataFile(path, false));
  EXPECT_TRUE(reg.Volumes().empty());
}

TEST_F(RegistryTest, AMissingDataFilePassesThePlatformFailureOn) {
  const std::string path = tmp.Path() + "/missing.fake";
  const std::string err =
      ErrorOf([&] { reg.AddDataFileEx(path, nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs); });
  EXPECT_NE(err.find("missing.fake"), std::string::npos) << err;
  // The expected wording comes from opening the same missing path directly, so the test does not
  // depend on how a given system phrases the error. The registry's message has to contain both the
  // file name and this text.
  platform::TSysError missing;
  platform::OpenFile(path, platform::TOpenMode::Read, missing);
  ASSERT_TRUE(missing);
  EXPECT_NE(err.find(missing.Text()), std::string::npos) << err;
  EXPECT_FALSE(reg.AddDataFile(path));
}

TEST_F(RegistryTest, MountingTwiceFindsTheVolumeAndTopMovesIt) {
  const std::string a = DiskArchive("a.fake", {{"", "x", "A"}});
  const std::string b = DiskArchive("b.fake", {{"", "x", "B"}});
  const std::string c = DiskArchive("c.fake", {{"", "x", "C"}});
  EXPECT_EQ(reg.AddDataFileEx(a, nullptr, TSFSPlace::AsIs, TSFSLifetime::Permanent), 0);
  EXPECT_EQ(reg.AddDataFileEx(b, nullptr, TSFSPlace::AsIs, TSFSLifetime::Permanent), 1);
  EXPECT_EQ(reg.AddDataFileEx(c, nullptr, TSFSPlace::AsIs, TSFSLifetime::Permanent), 2);
  // Mounting a known path again is a look-up: it returns the present index 1 for b, and `produced`
  // stays at 3 because no factory is asked.
  EXPECT_EQ(reg.AddDataFileEx(b, nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs), 1);
  EXPECT_EQ(FakeStats().produced, 3);
  EXPECT_FALSE(reg.Volumes()[1]->FNoDiskFile);
  EXPECT_EQ(FakeStats().fileNames[1], b);

  // To the front; the others shift.
  EXPECT_EQ(reg.AddDataFileEx(c, nullptr, TSFSPlace::First, TSFSLifetime::AsIs), 0);
  EXPECT_EQ(reg.Volumes()[0]->FPackName, c);
  EXPECT_EQ(reg.Volumes()[1]->FPackName, a);
  EXPECT_EQ(reg.Volumes()[2]->FPackName, b);
  EXPECT_EQ(reg.AddDataFileEx(c, nullptr, TSFSPlace::Last, TSFSLifetime::AsIs), 2);  // to the back
  EXPECT_EQ(reg.Volumes()[0]->FPackName, a);
  EXPECT_EQ(reg.Volumes()[2]->FPackName, c);

  // A new volume with top -1 goes first.
  auto mem = MemArchive({});
  EXPECT_EQ(reg.AddDataFileEx("mem", &mem, TSFSPlace::First, TSFSLifetime::AsIs), 0);
  EXPECT_EQ(reg.Volumes()[1]->FPackName, a);
}

TEST_F(RegistryTest, PermanentSetsOrClearsTheFlagOfAFoundVolume) {
  const std::string a = DiskArchive("a.fake", {});
  // A new volume mounted with AsIs is temporary, while for a volume already mounted AsIs keeps the
  // flag as it is. The flag therefore runs false, true, true, false through the four Ex calls, and
  // the plain form sets it to true again.
  reg.AddDataFileEx(a, nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs);
  EXPECT_FALSE(reg.Volumes()[0]->FPermanent);
  reg.AddDataFileEx(a, nullptr, TSFSPlace::AsIs, TSFSLifetime::Permanent);
  EXPECT_TRUE(reg.Volumes()[0]->FPermanent);
  reg.AddDataFileEx(a, nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs);
  EXPECT_TRUE(reg.Volumes()[0]->FPermanent);
  reg.AddDataFileEx(a, nullptr, TSFSPlace::AsIs, TSFSLifetime::Temporary);
  EXPECT_FALSE(reg.Volumes()[0]->FPermanent);
  EXPECT_TRUE(reg.AddDataFile(a, true));  // the plain form mounts permanently
  EXPECT_TRUE(reg.Volumes()[0]->FPermanent);
}

// ---- listings and release ----

TEST_F(RegistryTest, ATemporaryVolumeGoesWithItsLastListing) {
  auto st = MemArchive({{"", "a", "1"}});
  ASSERT_TRUE(reg.AddSubDataFile("tmp", st, true));
  auto l1 = reg.FileList("tmp");
  auto l2 = reg.FileList("TMP");
  ASSERT_TRUE(l1 && l2);
  // Each listing counts as one use of the volume, and "TMP" reaches the same record as "tmp".
  // Dropping the first listing takes the count from 2 to 1 and keeps the volume; dropping the
  // second reaches 0 and releases it.
  EXPECT_EQ(reg.Volumes()[0]->FOpenedFilesCount, 2);
  l1.reset();
  EXPECT_EQ(Mounted(), 1);
  l2.reset();
  EXPECT_EQ(FakeStats().recycled, 1);
  // The slot is emptied, not removed: indices stay valid until the next volume is created.
  ASSERT_EQ(reg.Volumes().size(), 1u);
  EXPECT_EQ(reg.Volumes()[0], nullptr);
  auto next = MemArchive({});
  // Creating a volume first removes the empty slots, so the new one gets index 0 and the list does
  // not grow to two.
  EXPECT_EQ(reg.AddDataFileEx("next", &next, TSFSPlace::AsIs, TSFSLifetime::AsIs), 0);
  EXPECT_EQ(reg.Volumes().size(), 1u);
}

TEST_F(RegistryTest, APermanentVolumeStaysAfterItsListing) {
  const std::string a = DiskArchive("a.fake", {{"", "x", "1"}});
  ASSERT_TRUE(reg.AddDataFile(a));
  reg.FileList(a).reset();
  EXPECT_EQ(Mounted(), 1);
  EXPECT_EQ(reg.Volumes()[0]->FOpenedFilesCount, 0);
}

TEST_F(RegistryTest, AnUnreferencedTemporaryVolumeStays) {
  auto st = MemArchive({});
  ASSERT_TRUE(reg.AddSubDataFile("quiet", st, false));
  // Release happens when a use ends, not whenever a count is zero. A temporary volume that has not
  // been opened yet therefore survives, and failed look-ups for other names do not sweep it away
  // either. Otherwise a mount could vanish before its first use.
  EXPECT_EQ(Mounted(), 1);
  EXPECT_EQ(reg.FileList(""), nullptr);
  EXPECT_EQ(reg.FileList(tmp.Path() + "/nothing.fake"), nullptr);
  EXPECT_EQ(Mounted(), 1);
}

TEST_F(RegistryTest, WithReleaseSwitchedOffTemporaryVolumesStay) {
  reg.Settings().gcDisabled = 1;
  auto st = MemArchive({});
  ASSERT_TRUE(reg.AddSubDataFile("kept", st, false));
  reg.FileList("kept").reset();
  EXPECT_EQ(Mounted(), 1);
}

TEST_F(RegistryTest, AListingNeedsAMountedVolume) {
  TMemoryStream st(FakeArchive({}));
  // This volume is built straight over a stream, so the registry holds no record for it. A listing
  // has to count itself in such a record, and without one its constructor throws instead of
  // working uncounted.
  TFakeVolume loose("", &st);
  EXPECT_THROW(TSFSFileList(reg, loose), std::logic_error);
}

// Calls back when destroyed.
class TProbeStream final : public TStream {
 public:
  explicit TProbeStream(std::function<void()> onDestroy) : FOnDestroy(std::move(onDestroy)) {}
  // The callback runs while the stream is being destroyed, so whatever it captures by reference
  // must still be alive then. The tests use it to look at the registry at exactly that moment.
  ~TProbeStream() override { FOnDestroy(); }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }

 private:
  std::function<void()> FOnDestroy;
};

std::unique_ptr<TStream> Probe(std::function<void()> onDestroy) {
  return std::make_unique<TProbeStream>(std::move(onDestroy));
}

TEST_F(RegistryTest, ACountedWindowFreesItsSourceBeforeReleasingItsVolume) {
  auto st = MemArchive({});
  ASSERT_TRUE(reg.AddSubDataFile("m", st, false));
  TVolumeInfo* rec = reg.Volumes()[0].get();
  // The start value -1 cannot come from Mounted(), so it would show that the callback did not run
  // at all.
  int mountedWhenSourceWent = -1;
  {
    // The window counts itself in the record on construction. On destruction it must free its
    // source first and give up its count second: the source may read through the volume, so the
    // callback has to find 1 volume mounted, and 0 remain afterwards.
    TOwnedPartialStream w(reg, rec, Probe([&] { mountedWhenSourceWent = Mounted(); }), 0, 0);
    EXPECT_EQ(rec->FOpenedFilesCount, 1);
  }
  EXPECT_EQ(mountedWhenSourceWent, 1);
  EXPECT_EQ(Mounted(), 0);

  const std::string a = DiskArchive("a.fake", {});
  ASSERT_TRUE(reg.AddDataFile(a));
  { TOwnedPartialStream w(reg, reg.Volumes()[0].get(), Probe([] {}), 0, 0); }
  EXPECT_EQ(Mounted(), 1);
  EXPECT_EQ(reg.Volumes()[0]->FOpenedFilesCount, 0);
  { TOwnedPartialStream unowned(reg, nullptr, Probe([] {}), 0, 0); }
  // A window without a record has no count to give back, so destroying it leaves the permanent
  // volume and its zero count untouched.
  EXPECT_EQ(Mounted(), 1);
}

// ---- opening by virtual name ----

TEST_F(RegistryTest, OpeningThroughATemporaryVolumeMountsAndReleasesIt) {
  const std::string x = DiskArchive("x.wad", {{"", "readme.txt", "hello"}, {"sub", "b.txt", "bee"}});
  {
    auto f = reg.FileOpenEx(x + "::readme.txt");
    ASSERT_NE(dynamic_cast<TOwnedPartialStream*>(f.get()), nullptr);
    EXPECT_EQ(f->Position(), 0);
    EXPECT_EQ(f->Size(), 5);
    ASSERT_EQ(Mounted(), 1);
    EXPECT_FALSE(reg.Volumes()[0]->FPermanent);
    EXPECT_EQ(reg.Volumes()[0]->FOpenedFilesCount, 1);
    // The second open finds the volume mounted by the first and shares it, which raises the count
    // to 2. The entry is found although case and delimiter differ from the stored "sub/b.txt".
    auto g = reg.FileOpenEx(x + "::SUB\\B.TXT");
    EXPECT_EQ(reg.Volumes()[0]->FOpenedFilesCount, 2);
    EXPECT_EQ(ReadText(*g), "bee");
    // `g` has been read to its end before `f` is touched. Both are windows on one volume, so each
    // has to keep its own position for "hello" to come out whole.
    EXPECT_EQ(ReadText(*f), "hello");
  }
  EXPECT_EQ(Mounted(), 0);
  EXPECT_EQ(FakeStats().recycled, 1);
  auto again = reg.FileOpenEx(x + "::readme.txt");
  EXPECT_EQ(FakeStats().produced, 2);
  EXPECT_EQ(reg.Volumes().size(), 1u);  // compacted when the volume was created again
}

TEST_F(RegistryTest, AMissingEntryFailsAndReleasesTheTemporaryVolume) {
  const std::string x = DiskArchive("x.wad", {{"", "a", "1"}});
  // The open mounts the volume, misses the entry and throws, and the volume must go on that path
  // too, or every failed look-up would leave an archive open. FileOpen reports the same miss as
  // null.
  EXPECT_EQ(ErrorOf([&] { reg.FileOpenEx(x + "::b"); }), "file not found: \"" + x + "::b\"");
  EXPECT_EQ(Mounted(), 0);
  EXPECT_EQ(reg.FileOpen(x + "::b"), nullptr);
}

TEST_F(RegistryTest, InvalidFileNames) {
  EXPECT_EQ(ErrorOf([&] { reg.FileOpenEx("a.wad::"); }), "invalid file name: \"a.wad::\"");
  EXPECT_EQ(ErrorOf([&] { reg.FileOpenEx(""); }), "invalid file name: \"\"");
  EXPECT_EQ(reg.FileOpen("a.wad::"), nullptr);
}

TEST_F(RegistryTest, ABareNameSearchesOnlyPermanentVolumes) {
  // The temporary volume stands first in the list and holds "both" as well, yet the bare name
  // yields "p2", so temporary volumes are passed over and not just ranked lower. "t.txt" exists
  // nowhere else and is reported as missing.
  auto temp = MemArchive({{"", "t.txt", "temp"}, {"", "both", "temp"}});
  ASSERT_TRUE(reg.AddSubDataFile("temp", temp, false));
  const std::string p1 = DiskArchive("p1.fake", {{"", "one", "1"}});
  const std::string p2 = DiskArchive("p2.fake", {{"", "both", "p2"}, {"", "one", "2"}});
  ASSERT_TRUE(reg.AddDataFile(p1));
  ASSERT_TRUE(reg.AddDataFile(p2));
  EXPECT_EQ(ReadText(*reg.FileOpenEx("one")), "1");  // first in list order
  EXPECT_EQ(ReadText(*reg.FileOpenEx("both")), "p2");
  EXPECT_EQ(ErrorOf([&] { reg.FileOpenEx("t.txt"); }), "file not found: \"t.txt\"");
  ASSERT_TRUE(reg.AddDataFile(p2, true));  // to the front
  EXPECT_EQ(ReadText(*reg.FileOpenEx("one")), "2");
}

// ---- nesting ----

class NestedTest : public RegistryTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because it clears the counters and registers the factories. The
    // inner archive is then stored as the content of an outer entry, with std::string serving as a
    // plain byte container that keeps zero bytes.
    RegistryTest::SetUp();
    const auto inner = FakeArchive({{"", "x.txt", "inner x"}, {"deep", "y.txt", "why"}});
    outer = DiskArchive("outer.wad", {{"", "a.txt", "outer a"}, {"sub", "inner.fake", std::string(inner.begin(), inner.end())}});
  }
  std::string outer;
};

TEST_F(NestedTest, OpensThroughANestedNameAndReleasesBothVolumes) {
  {
    auto f = reg.FileOpenEx(outer + "::sub/inner.fake::deep/y.txt");
    EXPECT_EQ(ReadText(*f), "why");
    ASSERT_EQ(Mounted(), 2);
    const TVolumeInfo* out = Record(outer);
    const TVolumeInfo* in = Record("sub/inner.fake");
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->FOpenedFilesCount, 1);  // the window the inner volume reads
    EXPECT_EQ(in->FOpenedFilesCount, 1);   // the stream returned here
    EXPECT_TRUE(in->FNoDiskFile);
    EXPECT_NE(dynamic_cast<TOwnedPartialStream*>(in->FStream.get()), nullptr);
  }
  // Closing the one stream sets off a chain: the inner count falls to 0 and the inner volume goes,
  // its own stream is a counted window on the outer volume, so freeing that brings the outer count
  // to 0 and releases the outer volume as well.
  EXPECT_EQ(Mounted(), 0);
  EXPECT_EQ(FakeStats().recycled, 2);
}

TEST_F(NestedTest, ListsANestedVolumeUnderItsLastVirtualName) {
  const std::string name = outer + "::sub/inner.fake|in";
  auto list = reg.FileList(name);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(sfsGetLastVirtualName(name), "in");
  {
    // The "|in" part lets the inner volume be addressed without repeating the outer path. Closing
    // this stream does not release anything, because `list` still holds a count on the inner
    // volume.
    auto f = reg.FileOpenEx("in::x.txt");
    EXPECT_EQ(ReadText(*f), "inner x");
  }
  // Mounting the nested name again reopens the entry under a taken name.
  EXPECT_EQ(ErrorOf([&] { reg.AddDataFileEx(name, nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs); }),
            "subdata name conflict");
  // The refused mount had opened another window on the outer volume. Both volumes are still here
  // since the listing holds the inner one, and the single reset below releases both, which it
  // could not if that extra window had kept its count.
  EXPECT_EQ(Mounted(), 2);
  list.reset();
  EXPECT_EQ(Mounted(), 0);
}

TEST_F(NestedTest, APermanentNestedVolumeKeepsItsOuterVolume) {
  EXPECT_TRUE(reg.AddDataFile(outer + "::sub/inner.fake"));
  ASSERT_EQ(Mounted(), 2);
  EXPECT_TRUE(Record("sub/inner.fake")->FPermanent);
  // Permanence applies to the innermost volume alone. The outer one stays temporary and lives
  // because the inner volume's stream is an open window on it, so closing listings and streams of
  // the inner volume leaves both mounted.
  EXPECT_FALSE(Record(outer)->FPermanent);
  reg.FileList("sub/inner.fake").reset();
  reg.FileOpenEx("sub/inner.fake::x.txt").reset();
  EXPECT_EQ(Mounted(), 2);
}

TEST_F(NestedTest, AMissingInnerArchiveReleasesTheOuterVolume) {
  EXPECT_EQ(ErrorOf([&] {
              reg.AddDataFileEx(outer + "::nope.fake", nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs);
            }),
            "file not found: \"nope.fake\"");
  EXPECT_EQ(Mounted(), 0);
  // An inner entry that is no archive: the window is freed, and the outer volume with it.
  EXPECT_EQ(
      ErrorOf([&] { reg.AddDataFileEx(outer + "::a.txt", nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs); }),
      "no factory for \"a.txt\"");
  EXPECT_EQ(Mounted(), 0);
}

TEST_F(NestedTest, NestsThroughASuppliedStream) {
  TFileStream file(outer, TFileStream::TMode::OpenRead);
  std::unique_ptr<TStream> mem = std::make_unique<TMemoryStream>(ReadAll(file));
  // The supplied stream becomes the volume "mem", the first part of the name, and the nested
  // archive is then opened from it and named "z". On success the caller's pointer is emptied
  // although the stream belongs to the outer volume, not to the one asked for.
  ASSERT_TRUE(reg.AddSubDataFile("mem::sub/inner.fake|z", mem, false));
  EXPECT_EQ(mem, nullptr);
  ASSERT_NE(Record("mem"), nullptr);
  EXPECT_TRUE(Record("mem")->FNoDiskFile);
  EXPECT_EQ(ReadText(*reg.FileOpenEx("z::x.txt")), "inner x");
  EXPECT_EQ(Mounted(), 0);  // both were temporary: the open and its release took them away
}

// ---- the disk look-up ----

class DiskLookupTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    reg.Settings().sfsDiskEnabled = true;
    tmp.WriteFile("data/sub/readme.txt", "from disk");
    // The list mixes empty items, a directory that does not exist and a backslash. The look-up has
    // to get past all of these to reach the data directory at the end.
    reg.Settings().sfsDiskDirs = "|" + tmp.Path() + "/nothere||" + tmp.Path() + "\\data";
    arch = DiskArchive("v.fake", {{"sub", "readme.txt", "from volume"}});
  }
  // The same virtual name can be answered by the disk or by a volume. The type tells them apart
  // even where the content would not: the disk gives a plain file stream, a volume gives another
  // kind.
  static bool IsPlainFile(const std::unique_ptr<TStream>& st) {
    return dynamic_cast<TFileStream*>(st.get()) != nullptr;
  }
  std::string arch;
};

TEST_F(DiskLookupTest, ABareNameLooksAtTheDiskFirst) {
  ASSERT_TRUE(reg.AddDataFile(arch));
  auto st = reg.FileOpenEx("sub\\readme.txt");
  EXPECT_TRUE(IsPlainFile(st));
  EXPECT_EQ(ReadText(*st), "from disk");
  reg.Settings().sfsDiskFirst = false;
  st = reg.FileOpenEx("sub/readme.txt");
  EXPECT_FALSE(IsPlainFile(st));
  EXPECT_EQ(ReadText(*st), "from volume");
  // Not in any volume: the disk after all.
  st = reg.FileOpenEx("SUB/README.TXT");
  EXPECT_EQ(ErrorOf([&] { reg.FileOpenEx("sub/none.txt"); }), "file not found: \"sub/none.txt\"");
}

TEST_F(DiskLookupTest, APrefixedNameLooksAtTheDiskAfterTheVolume) {
  auto st = reg.FileOpenEx(arch + "::sub/readme.txt");
  EXPECT_EQ(ReadText(*st), "from volume");
  // Closing the stream releases the temporary volume, so the forced look-up below starts with
  // nothing mounted and the zero count after it means that the disk was asked first.
  st.reset();
  reg.Settings().sfsForceDiskForPrefixed = true;
  st = reg.FileOpenEx(arch + "::sub/readme.txt");
  EXPECT_TRUE(IsPlainFile(st));
  EXPECT_EQ(Mounted(), 0);  // the disk answered before anything was mounted
  reg.Settings().sfsForceDiskForPrefixed = false;
  const std::string empty = DiskArchive("empty.fake", {});
  st = reg.FileOpenEx(empty + "::sub/readme.txt");
  EXPECT_TRUE(IsPlainFile(st));
  EXPECT_EQ(Mounted(), 0);  // the temporary volume was released on the way
}

TEST_F(DiskLookupTest, SwitchedOffItFindsNothing) {
  reg.Settings().sfsDiskEnabled = false;
  EXPECT_EQ(reg.FileOpen("sub/readme.txt"), nullptr);
  reg.Settings().sfsDiskEnabled = true;
  reg.Settings().sfsDiskDirs = tmp.Path() + "/nothere";
  EXPECT_EQ(reg.FileOpen("sub/readme.txt"), nullptr);
}

TEST_F(DiskLookupTest, AnEmptyDirectoryListMeansTheCurrentDirectory) {
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(tmp.Path() + "/data");
  reg.Settings().sfsDiskDirs = "";
  auto st = reg.FileOpen("sub/readme.txt");
  // The current directory belongs to the whole process, so it is put back before the assertion,
  // which may leave the test early. Later tests would otherwise run from a temporary directory
  // that is removed.
  std::filesystem::current_path(saved);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(ReadText(*st), "from disk");
}

TEST(RegistryDefaults, SettingsAndThePlainForms) {
  // A bare registry is used because the fixture switches the disk look-up off, which would hide
  // the default checked here. It has no factories either, so the plain forms can do no more than
  // fail quietly.
  TSFSRegistry r;
  EXPECT_TRUE(r.Settings().sfsDiskEnabled);
  EXPECT_TRUE(r.Settings().sfsDiskFirst);
  EXPECT_FALSE(r.Settings().sfsForceDiskForPrefixed);
  EXPECT_EQ(r.Settings().sfsDiskDirs, "<currentdir>|<exedir>");
  EXPECT_EQ(r.Settings().gcDisabled, 0);
  // The plain forms never throw.
  EXPECT_FALSE(r.AddDataFile("/nonexistent/dir/x.wad", false));
  EXPECT_EQ(r.FileOpen("/nonexistent/dir/x.wad::a"), nullptr);
  EXPECT_EQ(r.FileOpen("x.wad::"), nullptr);
  EXPECT_EQ(r.FileList(""), nullptr);
  std::unique_ptr<TStream> none;
  // A null stream is refused with false, just like content that no factory recognises.
  EXPECT_FALSE(r.AddSubDataFile("none", none, false));
}

}  // namespace
}  // namespace pakmill::testing
