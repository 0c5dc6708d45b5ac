// What every volume factory promises the registry, over every archive kind: it takes its own
// kinds (and its volume lists and opens the entries), refuses the others by giving nothing or
// by failing, and leaves a refused stream at position 0 for the next factory.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "archive_builders.h"
#include "sfs/sfsPackFS.h"
#include "sfs/sfsZipFS.h"
#include "support/streams.h"

namespace pakmill {
namespace {

// Runs three parameterized tests over each mix of two factories, four archive kinds and two source
// streams. Sample() builds a small archive of the kind and Source() wraps it in a stream; the
// outcome of Produce() is then compared with what the Factories() table says the factory owns. The
// table thus holds the expectations, and the fixture only looks them up by the index in its
// parameter. A new kind needs a case in KindName() and Sample() and a place in the instantiation's
// list; a new factory needs a table row and its index there.
enum class TKind { PACK, SPAK, ZIP, KVWAD };

struct TFactoryCase {
  const char* name;
  std::function<std::unique_ptr<TSFSVolumeFactory>()> make;
  std::vector<TKind> own;
  // Lower case, and no prefix may stand in two rows: the prefix test expects exactly one factory
  // to accept it.
  std::vector<const char*> prefixes;
};

const std::vector<TFactoryCase>& Factories() {
  // Built once and returned by reference, so row addresses stay fixed; the prefix test tells its
  // own row from the others by address.
  static const std::vector<TFactoryCase> kFactories = {
      {"Pack",
       [] { return std::make_unique<TSFSPackVolumeFactory>(); },
       {TKind::PACK, TKind::SPAK},
       {"pak", "sin"}},
      {"Zip",
       [] { return std::make_unique<TSFSZipVolumeFactory>(); },
       {TKind::ZIP, TKind::KVWAD},
       {"zip", "pk3", "kvz", "kvwad", "kvzip"}},
  };
  return kFactories;
}

const char* KindName(TKind k) {
  switch (k) {
    case TKind::PACK:
      return "PACK";
    case TKind::SPAK:
      return "SPAK";
    case TKind::ZIP:
      return "ZIP";
    case TKind::KVWAD:
      return "KVWAD";
  }
  // Reached only by a value outside the enum. The result becomes part of a test name, where gtest
  // accepts just letters, digits and underscores, so a new kind needs its own case.
  return "?";
}

// Two entries of each kind: "one.txt" = "first entry", "two.txt" = 3000 times "2".
std::vector<uint8_t> Sample(TKind k) {
  const std::string two(3000, '2');
  switch (k) {
    case TKind::PACK:
      return BuildPak({PakEntry("one.txt", "first entry"), PakEntry("two.txt", two)});
    case TKind::SPAK: {
      TPakOptions o;
      o.spak = true;
      return BuildPak({PakEntry("one.txt", "first entry"), PakEntry("two.txt", two)}, o);
    }
    case TKind::ZIP:
      // One entry is stored and one deflated, so a single archive takes the factory through both
      // ways of holding data.
      return BuildZip({ZipStored("one.txt", "first entry"), ZipDeflated("two.txt", two)});
    case TKind::KVWAD:
      return BuildKvwad({KvwadEntry("one.txt", "first entry"), KvwadEntry("two.txt", two)});
  }
  return {};
}

std::unique_ptr<TStream> Source(bool shortReads, std::vector<uint8_t> bytes) {
  if (shortReads) return std::make_unique<pakmill::testing::TShortReadStream>(std::move(bytes));
  return std::make_unique<TMemoryStream>(std::move(bytes));
}

using Param = std::tuple<size_t, TKind, bool>;  // factory index, archive kind, short reads

class FactoryConformanceTest : public ::testing::TestWithParam<Param> {
 protected:
  const TFactoryCase& Factory() const { return Factories()[std::get<0>(GetParam())]; }
  TKind Kind() const { return std::get<1>(GetParam()); }
  bool ShortReads() const { return std::get<2>(GetParam()); }
  // Decides which half of the first test applies: row 0 owns PACK and SPAK, so with ZIP this is
  // false and a refusal is expected.
  bool Owns() const {
    const auto& own = Factory().own;
    return std::find(own.begin(), own.end(), Kind()) != own.end();
  }
};

TEST_P(FactoryConformanceTest, TakesItsOwnKindsAndRefusesTheOthersAtPositionZero) {
  auto factory = Factory().make();
  auto st = Source(ShortReads(), Sample(Kind()));
  // Declared after the stream, so on an early exit the volume is destroyed before the stream it
  // was produced from.
  std::unique_ptr<TSFSVolume> vol;
  bool failed = false;
  try {
    vol = factory->Produce("", "", *st);
  } catch (const EPakmillError&) {
    failed = true;
  }
  if (!Owns()) {
    // Holds on both paths: when Produce() throws, the assignment never happens and the pointer
    // keeps its initial null.
    EXPECT_EQ(nullptr, vol);
    EXPECT_EQ(0, st->Position()) << (failed ? "after a failure" : "after giving nothing");
    return;
  }
  ASSERT_FALSE(failed);
  ASSERT_NE(nullptr, vol);
  ASSERT_EQ(2, vol->GetFileCount());
  EXPECT_EQ("one.txt", vol->GetFile(0)->Name());
  EXPECT_EQ("two.txt", vol->GetFile(1)->Name());
  // Uses EXPECT and a null check because gtest's ASSERT macros work only in functions that return
  // void.
  const auto content = [&](int32_t i) {
    auto entry = vol->OpenFileByIndex(i);
    EXPECT_NE(nullptr, entry);
    if (!entry) return std::string();
    const std::vector<uint8_t> data = ReadAll(*entry);
    return std::string(data.begin(), data.end());
  };
  // The second entry is read before the first, so opening an entry can't depend on the source
  // standing where the previous one ended.
  EXPECT_EQ(std::string(3000, '2'), content(1));
  EXPECT_EQ("first entry", content(0));
  // With two entries the valid indexes are 0 and 1; one past the end and a negative index must
  // give null, not throw.
  EXPECT_EQ(nullptr, vol->OpenFileByIndex(2));
  EXPECT_EQ(nullptr, vol->OpenFileByIndex(-1));
  factory->Recycle(std::move(vol));
}

// Ownership plays no part here: a factory must refuse even its own kind when only the first 0 to
// 23 bytes are there. Null and EPakmillError are both accepted, and the position afterwards isn't
// checked.
TEST_P(FactoryConformanceTest, RefusesEveryShortHeadOfTheArchive) {
  auto factory = Factory().make();
  const std::vector<uint8_t> full = Sample(Kind());
  for (size_t len = 0; len < 24; ++len) {
    SCOPED_TRACE(len);
    auto st = Source(ShortReads(), {full.begin(), full.begin() + static_cast<long>(len)});
    try {
      EXPECT_EQ(nullptr, factory->Produce("", "", *st));
    } catch (const EPakmillError&) {
    }
  }
}

TEST_P(FactoryConformanceTest, KnowsItsPrefixesInAnyCase) {
  auto factory = Factory().make();
  for (const TFactoryCase& f : Factories()) {
    for (const char* p : f.prefixes) {
      std::string upper = p;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const bool mine = &f == &Factory();
      EXPECT_EQ(mine, factory->IsMyVolumePrefix(p)) << p;
      EXPECT_EQ(mine, factory->IsMyVolumePrefix(upper)) << upper;
    }
  }
  // The whole prefix has to match: "zi" is only the start of "zip", and "paks" is "pak" with a
  // letter too many.
  EXPECT_FALSE(factory->IsMyVolumePrefix(""));
  EXPECT_FALSE(factory->IsMyVolumePrefix("zi"));
  EXPECT_FALSE(factory->IsMyVolumePrefix("paks"));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, FactoryConformanceTest,
                         ::testing::Combine(::testing::Values(size_t{0}, size_t{1}),
                                            ::testing::Values(TKind::PACK, TKind::SPAK, TKind::ZIP, TKind::KVWAD),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                           // Gives names such as Pack_ZIP_ShortReads. They must be unique within
                           // the suite, which the three joined parts ensure.
                           return std::string(Factories()[std::get<0>(p.param)].name) + "_" +
                                  KindName(std::get<1>(p.param)) +
                                  (std::get<2>(p.param) ? "_ShortReads" : "_Memory");
                         });

}  // namespace
}  // namespace pakmill
