// What every read-only stream of the virtual file system promises: its size, reading to the end
// in any piece size, seeking, reading at the end, what a seek beyond the end does, and refusing
// to write. One suite, run over each stream class.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "archive_builders.h"
#include "sfs/sfs.h"
#include "shared/xstreams.h"
#include "support/streams.h"

namespace pakmill::testing {
namespace {

// Puts one 50000-byte content behind six stream set-ups and runs the same five tests on each. A
// row of kKinds builds a TSubject, which bundles the stream with the sources it borrows; SetUp()
// makes a fresh one for each test, and TearDown() drops the stream first. Reads are compared with
// slices of Content(), so each set-up must present exactly those bytes whatever wraps them. The
// set-ups differ in one expectation only, what a seek past the end does, and TBeyondEnd carries
// it.
const std::vector<uint8_t>& Content() {
  static const std::vector<uint8_t> content = [] {
    std::mt19937 rng(42);
    std::vector<uint8_t> v(50000);
    // Every third byte is random and the others are the low byte of their index, so the data
    // shrinks when deflated but a read from a wrong offset rarely matches. The fixed seed gives
    // the same bytes in each run.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i % 3 == 0 ? rng() : i);
    return v;
  }();
  return content;
}

enum class TBeyondEnd {
  Clamps,       // the seek stops at the end
  Unclamped,    // the position is taken as given; reads there return 0
  FailsOnRead,  // the seek is taken as given; the next read fails with "seek error"
};

// A stream under test together with whatever it reads from.
struct TSubject {
  // A shared_ptr<void> still destroys the object by its real type, so streams, registries and byte
  // blocks fit in one list.
  std::vector<std::shared_ptr<void>> keep;  // sources that must outlive the stream
  // Members are destroyed in reverse order, so the stream goes before the sources in keep even
  // without an explicit reset.
  std::unique_ptr<TStream> stream;
};

struct TStreamKind {
  const char* name;
  TBeyondEnd beyondEnd;
  std::function<TSubject()> make;
};

// A body of 1000 bytes gives a block of 1030 with the body at [13, 1013). The two fillers differ,
// so a mismatch shows on which side the window strayed.
std::shared_ptr<std::vector<uint8_t>> Framed(const std::vector<uint8_t>& body) {
  // Some bytes on both sides, so a window that strays shows up.
  auto v = std::make_shared<std::vector<uint8_t>>(13 + body.size() + 17, uint8_t{0xDD});
  std::fill_n(v->begin(), 13, uint8_t{0xEE});
  std::copy(body.begin(), body.end(), v->begin() + 13);
  return v;
}

const TStreamKind kKinds[] = {
    {"Window", TBeyondEnd::Clamps,
     [] {
       TSubject s;
       auto src = std::make_shared<TMemoryStream>(*Framed(Content()));
       s.keep.push_back(src);
       // Passing the source by reference leaves the window without ownership, which is why the
       // source is also put in keep.
       s.stream = std::make_unique<TSFSPartialStream>(*src, 13, static_cast<int64_t>(Content().size()));
       return s;
     }},
    {"WindowOverShortReads", TBeyondEnd::Clamps,
     [] {
       TSubject s;
       // A unique_ptr hands the source over to the window, so keep stays empty here.
       s.stream = std::make_unique<TSFSPartialStream>(
           std::unique_ptr<TStream>(std::make_unique<TShortReadStream>(*Framed(Content()))), 13,
           static_cast<int64_t>(Content().size()));
       return s;
     }},
    {"CountedWindow", TBeyondEnd::Clamps,
     [] {
       TSubject s;
       auto reg = std::make_shared<TSFSRegistry>();
       s.keep.push_back(reg);
       std::unique_ptr<TStream> src = std::make_unique<TMemoryStream>(*Framed(Content()));
       s.stream = std::make_unique<TOwnedPartialStream>(*reg, nullptr, std::move(src), 13,
                                                        static_cast<int64_t>(Content().size()));
       return s;
     }},
    {"MemoryRO", TBeyondEnd::Unclamped,
     [] {
       TSubject s;
       auto block = std::make_shared<std::vector<uint8_t>>(Content());
       s.keep.push_back(block);
       // The stream neither copies the block nor, with freeMem left at false, frees it; keep holds
       // the block for as long as it is read.
       s.stream = std::make_unique<TSFSMemoryStreamRO>(block->data(), static_cast<int32_t>(block->size()));
       return s;
     }},
    {"InflaterZlibUnknownSize", TBeyondEnd::FailsOnRead,
     [] {
       TSubject s;
       // Size -1 makes the inflater find the length itself, so the size test and seeks from the
       // end also cover that search.
       s.stream = std::make_unique<TUnZStream>(
           std::unique_ptr<TStream>(std::make_unique<TMemoryStream>(ZlibCompress(Content()))), -1, false);
       return s;
     }},
    {"InflaterRawKnownSizeOverAWindow", TBeyondEnd::FailsOnRead,
     [] {
       TSubject s;
       const auto framed = Framed(RawDeflate(Content()));
       auto src = std::make_shared<TShortReadStream>(*framed);
       s.keep.push_back(src);
       // The frame adds 13 + 17 = 30 bytes, so taking 30 off leaves the exact compressed length.
       // The inflater owns this window, while the window only borrows the source in keep.
       auto window = std::make_unique<TSFSPartialStream>(*src, 13, static_cast<int64_t>(framed->size()) - 30);
       s.stream = std::make_unique<TUnZStream>(std::unique_ptr<TStream>(std::move(window)),
                                               static_cast<int64_t>(Content().size()), true);
       return s;
     }},
};

class StreamConformance : public ::testing::TestWithParam<TStreamKind> {
 protected:
  void SetUp() override {
    subject = GetParam().make();
    st = subject.stream.get();
  }
  void TearDown() override { subject.stream.reset(); }  // before the sources it reads
  // Makes a single Read() call and cuts the buffer to what came back. A negative result is
  // reported as a failure and then treated as 0, since resize() would turn it into a huge size.
  std::vector<uint8_t> ReadN(int64_t n) {
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    const int64_t got = st->Read(buf.data(), n);
    EXPECT_GE(got, 0);
    buf.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
    return buf;
  }
  // Doesn't check its range: from + n must not exceed the content's 50000 bytes.
  std::vector<uint8_t> Slice(size_t from, size_t n) {
    return std::vector<uint8_t>(Content().begin() + from, Content().begin() + from + n);
  }

  TSubject subject;
  TStream* st = nullptr;
};

TEST_P(StreamConformance, StartsAtZeroWithTheContentSize) {
  EXPECT_EQ(st->Position(), 0);
  EXPECT_EQ(st->Size(), static_cast<int64_t>(Content().size()));
  // Asking for the size must not move the position, even where the stream has to work the size
  // out.
  EXPECT_EQ(st->Position(), 0);
}

TEST_P(StreamConformance, ReadsTheContentInAnyPieceSize) {
  // The sizes cover uneven ends and buffer edges: 7 leaves a last piece of 6 bytes, 32769 is one
  // more than the inflater's buffer, and 1 << 20 asks for more than the whole content.
  for (const int64_t piece : {int64_t{1}, int64_t{7}, int64_t{4096}, int64_t{32769}, int64_t{1} << 20}) {
    SCOPED_TRACE(piece);
    st->Seek(0, TSeekOrigin::Beginning);
    std::vector<uint8_t> all;
    // Stops a stream that never reports its end from looping forever. One-byte pieces need 50001
    // reads, the last one empty, so the limit must stay above that.
    for (int guard = 0; guard < 100000; ++guard) {
      const auto part = ReadN(piece);
      if (part.empty()) break;
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(all, Content());
    EXPECT_EQ(st->Position(), static_cast<int64_t>(Content().size()));
    EXPECT_TRUE(ReadN(10).empty());
  }
}

TEST_P(StreamConformance, SeeksFromEachOrigin) {
  EXPECT_EQ(st->Seek(30000, TSeekOrigin::Beginning), 30000);
  // Expects all five bytes from one call, so a stream over a short-reading source has to keep
  // reading until the request is filled.
  EXPECT_EQ(ReadN(5), Slice(30000, 5));
  // The read moved the position to 30005, and 30005 - 20000 = 10005. For the inflaters this
  // backward step means a restart.
  EXPECT_EQ(st->Seek(-20000, TSeekOrigin::Current), 10005);
  EXPECT_EQ(ReadN(5), Slice(10005, 5));
  EXPECT_EQ(st->Seek(-3, TSeekOrigin::End), static_cast<int64_t>(Content().size()) - 3);
  EXPECT_EQ(ReadN(10), Slice(Content().size() - 3, 3));
  std::vector<uint8_t> buf(4);
  st->Seek(100, TSeekOrigin::Beginning);
  st->ReadBuffer(buf.data(), 4);
  EXPECT_EQ(buf, Slice(100, 4));
  // Two bytes remain, so asking ReadBuffer() for four must throw, where Read() would return a
  // short count.
  st->Seek(-2, TSeekOrigin::End);
  try {
    st->ReadBuffer(buf.data(), 4);
    ADD_FAILURE() << "a short read-buffer passed";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
}

TEST_P(StreamConformance, ASeekBeyondTheEnd) {
  const int64_t size = static_cast<int64_t>(Content().size());
  const int64_t r = st->Seek(size + 10, TSeekOrigin::Beginning);
  switch (GetParam().beyondEnd) {
    case TBeyondEnd::Clamps:
      EXPECT_EQ(r, size);
      EXPECT_TRUE(ReadN(1).empty());
      break;
    case TBeyondEnd::Unclamped:
      EXPECT_EQ(r, size + 10);
      EXPECT_TRUE(ReadN(1).empty());
      break;
    case TBeyondEnd::FailsOnRead: {
      // The seek itself succeeds and reports 50010, because the inflater only records the target;
      // the error belongs to the read that tries to get there.
      EXPECT_EQ(r, size + 10);
      uint8_t b;
      try {
        st->Read(&b, 1);
        ADD_FAILURE() << "read beyond the end passed";
      } catch (const XStreamError& e) {
        EXPECT_STREQ(e.what(), "seek error");
      }
      break;
    }
  }
  // Back inside, everything works again.
  st->Seek(1, TSeekOrigin::Beginning);
  // A failed or empty read past the end must not leave the stream unusable: this returns bytes 1
  // to 3.
  EXPECT_EQ(ReadN(3), Slice(1, 3));
}

TEST_P(StreamConformance, RefusesToWrite) {
  const uint8_t b = 0;
  try {
    st->Write(&b, 1);
    ADD_FAILURE() << "write passed";
  } catch (const XStreamError& e) {
    EXPECT_STREQ(e.what(), "can't write to read-only stream");
  }
  // The refused write must leave the position at 0, so the next read starts with the first byte.
  EXPECT_EQ(ReadN(4), Slice(0, 4));
}

// A new row in kKinds is picked up without further changes; its name becomes part of the test
// names and must be unique.
INSTANTIATE_TEST_SUITE_P(ReadOnlyStreams, StreamConformance, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<TStreamKind>& p) { return p.param.name; });

}  // namespace
}  // namespace pakmill::testing
