#include "pakmill/zpack.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "shared/membudget.h"
#include "zip_test_util.h"

namespace pakmill {
namespace {

using namespace testing_util;

// With `aborted` set, `out` holds whatever had been written by then and need not inflate, so such
// tests look at its size only.
struct TPackResult {
  uint32_t crc;
  bool aborted;
  std::vector<uint8_t> out;
};

TPackResult Pack(TStream& src) {
  TMemoryStream out;
  // Starts as true, so a successful pack must clear the flag itself to get past the callers'
  // ASSERT_FALSE.
  bool aborted = true;
  const uint32_t crc = ZPack(out, src, aborted);
  return {crc, aborted, out.Data()};
}

TEST(ZPack, ThreeBytesAreAbandonedWithNothingWritten) {
  TMemoryStream src(Bytes("abc"));
  const TPackResult r = Pack(src);
  EXPECT_TRUE(r.aborted);
  // Deflate cannot shrink this: with the fixed codes "abc" takes 3 header bits, 3 * 8 literal bits
  // and 7 end bits, 34 in all, which is 5 bytes.
  EXPECT_TRUE(r.out.empty());
}

TEST(ZPack, RunOfIdenticalBytesPacksSmallWithTheRightCrc) {
  const std::vector<uint8_t> data(65536, 'x');
  TMemoryStream src(data);
  src.SetPosition(100);  // the packer rewinds the source itself
  const TPackResult r = Pack(src);
  ASSERT_FALSE(r.aborted);
  // A deflate match covers at most 258 bytes, so the run takes about 255 matches; at some 2 bits
  // each that is 64 bytes plus the code tables.
  EXPECT_LT(r.out.size(), 100u);
  // Checked against the helper and against a constant, so that an error common to the packer and
  // Crc32 would still show.
  EXPECT_EQ(r.crc, Crc32(data));
  EXPECT_EQ(r.crc, 0x2CB4589Au);  // crc32 of 65536 'x' bytes, from zlib directly
  EXPECT_EQ(InflateRaw(r.out, data.size()), data);
}

TEST(ZPack, SmallReadsGiveTheSameStreamAsWholeReads) {
  const std::vector<uint8_t> data = TextBytes(300000);
  // None of these sizes divides 300000 (7 leaves 1 byte over, 65536 leaves 37856), so the last
  // piece is shorter than the rest in every round.
  for (int64_t piece : {int64_t{7}, int64_t{31}, int64_t{65535}, int64_t{65536}}) {
    SCOPED_TRACE(piece);
    TPieceStream src(data, piece);
    const TPackResult r = Pack(src);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.crc, Crc32(data));
    EXPECT_EQ(InflateRaw(r.out, data.size()), data);
  }
}

TEST(ZPack, IncompressibleDataIsAbandonedBeforeReachingItsSize) {
  const std::vector<uint8_t> data = RandomBytes(200000, 1);
  TMemoryStream src(data);
  const TPackResult r = Pack(src);
  EXPECT_TRUE(r.aborted);
  // The bound shows that the packer gave up on the way, not after writing a full-size result.
  EXPECT_LT(r.out.size(), data.size());
}

TEST(ZPack, OutputStartsAtTheCurrentPosition) {
  const std::vector<uint8_t> data = TextBytes(5000);
  TMemoryStream src(data);
  TMemoryStream out(Bytes("HEADER"));
  // ZPack writes where the stream stands, so the position must be behind the six header bytes
  // before the call.
  out.Seek(0, TSeekOrigin::End);
  bool aborted = true;
  ZPack(out, src, aborted);
  ASSERT_FALSE(aborted);
  ASSERT_GT(out.Data().size(), 6u);
  EXPECT_EQ(std::string(out.Data().begin(), out.Data().begin() + 6), "HEADER");
  // The position is left right after the packed data, so a caller can go on writing without a
  // seek.
  EXPECT_EQ(out.Position(), static_cast<int64_t>(out.Data().size()));
  EXPECT_EQ(InflateRaw(std::span(out.Data()).subspan(6), data.size()), data);
}

TEST(ZPack, SourceDeliveringFewerOrMoreBytesThanItsSizeFails) {
  const std::vector<uint8_t> data = TextBytes(100000);
  // The data holds 100000 bytes: with 100010 reported it runs out 10 bytes early, with 99990 there
  // are 10 bytes left over. Both must fail, since either way the entry would not match its stated
  // size.
  for (int64_t reported : {int64_t{100010}, int64_t{99990}}) {
    SCOPED_TRACE(reported);
    TPieceStream src(data, 4096, reported);
    TMemoryStream out;
    bool aborted = false;
    try {
      ZPack(out, src, aborted);
      // FAIL records the failure and returns from the test, so the handler below cannot mask it.
      // An exception of an unrelated type passes the handler and fails the test as well.
      FAIL() << "no failure";
    } catch (const EStreamError& e) {
      // A failed write throws EStreamError too, so the message is what tells the two apart.
      EXPECT_STREQ(e.what(), kMsgStreamRead);
    }
  }
}

TEST(ZPack, NegativeReadCountIsAReadingError) {
  TPieceStream src(TextBytes(1000), 100);
  // A negative count is a different failure from running out of data: it ends in EZPackError, not
  // in the EStreamError of a wrong size.
  src.FFailRead = true;
  TMemoryStream out;
  bool aborted = false;
  try {
    ZPack(out, src, aborted);
    FAIL() << "no failure";
  } catch (const EZPackError& e) {
    EXPECT_STREQ(e.what(), "reading error");
  }
}

TEST(ZPack, ShortWriteFailsWithTheStreamWriteError) {
  TMemoryStream src(TextBytes(1 << 20));
  // The limit has to stay below the packed size of 1 MiB of text, or the write would never come up
  // short.
  TFullDiskStream out(1000);
  bool aborted = false;
  try {
    ZPack(out, src, aborted);
    FAIL() << "no failure";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), kMsgStreamWrite);
  }
}

}  // namespace
}  // namespace pakmill

namespace pakmill {
namespace {

using namespace testing_util;

// Entries of one chunk, just over one, of several with a short last chunk; text, a run of one
// byte (the longest matches), noise followed by text.
std::vector<std::vector<uint8_t>> ChunkedCases() {
  // The extra 777 bytes put the change from noise to text inside the second chunk, and leave a
  // third chunk of 777 bytes.
  std::vector<uint8_t> mixed = RandomBytes(static_cast<size_t>(kPackChunkSize) + 777, 3);
  const std::vector<uint8_t> text = TextBytes(static_cast<size_t>(kPackChunkSize));
  mixed.insert(mixed.end(), text.begin(), text.end());
  return {TextBytes(static_cast<size_t>(kPackChunkSize)), TextBytes(static_cast<size_t>(kPackChunkSize) + 1),
          TextBytes(static_cast<size_t>(3 * kPackChunkSize + 4321)),
          std::vector<uint8_t>(static_cast<size_t>(2 * kPackChunkSize + 9), 'z'), mixed};
}

TEST(PackChunked, InflatesBackAndIsTheSameOnAnyCrew) {
  for (const TPackMode mode : {TPackMode::Fast, TPackMode::Best}) {
    for (const std::vector<uint8_t>& data : ChunkedCases()) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << ", " << data.size() << " bytes");
      // Packing without a crew gives the reference; each crew must reproduce it byte for byte, so
      // neither the thread count nor the order in which chunks finish may show in the output.
      const std::vector<uint8_t> alone = PackChunked(data, mode, nullptr);
      EXPECT_EQ(InflateRaw(alone, data.size()), data);
      for (int threads : {1, 3, 8}) {
        TPackCrew crew(threads);
        EXPECT_EQ(PackChunked(data, mode, &crew), alone) << threads << " threads";
      }
    }
  }
}

TEST(PackChunked, BestChunksReferBackIntoTheChunkBefore) {
  // Every 20000 bytes: the same 10000 random bytes, then 10000 new ones. Each chunk after the
  // first begins with bytes the chunk before ends with, which only a chunk deflated with that
  // window can refer to: the joined stream must still be one valid stream of the data, and
  // the same on any crew.
  const std::vector<uint8_t> repeated = RandomBytes(10000, 11);
  std::vector<uint8_t> data;
  for (uint32_t seed = 12; data.size() < static_cast<size_t>(kPackChunkSize) + 150000; ++seed) {
    data.insert(data.end(), repeated.begin(), repeated.end());
    const std::vector<uint8_t> fresh = RandomBytes(10000, seed);
    data.insert(data.end(), fresh.begin(), fresh.end());
  }
  const std::vector<uint8_t> best = PackChunked(data, TPackMode::Best, nullptr);
  EXPECT_EQ(InflateRaw(best, data.size()), data);
  TPackCrew crew(3);
  EXPECT_EQ(PackChunked(data, TPackMode::Best, &crew), best);
}

TEST(PackChunked, MakeJoinableJoinsEveryEndingBitOffset) {
  // The empty stored block must be placed right whatever bit the last block ends at: pieces of
  // many lengths end at every offset within their last byte.
  std::vector<uint8_t> joined, expected;
  for (size_t n = 1; n <= 60; ++n) {
    const std::vector<uint8_t> piece = TextBytes(n * 37);
    std::vector<uint8_t> deflated = PackChunked(piece, TPackMode::Fast, nullptr);
    // A complete deflate stream ends in a block marked as the last, where an inflater stops. The
    // piece is changed in place so that the next one can follow it on a byte boundary.
    MakeJoinable(deflated);
    joined.insert(joined.end(), deflated.begin(), deflated.end());
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  // The last piece stays as packed: its final block is what ends the joined stream. PackChunked
  // also packs these three bytes, where ZPack would abandon them.
  const std::vector<uint8_t> last = PackChunked(Bytes("end"), TPackMode::Fast, nullptr);
  joined.insert(joined.end(), last.begin(), last.end());
  expected.insert(expected.end(), {'e', 'n', 'd'});
  EXPECT_EQ(InflateRaw(joined, expected.size()), expected);
}

TEST(PackChunked, MakeJoinableRefusesWhatIsNotACompleteStream) {
  std::vector<uint8_t> deflated = PackChunked(TextBytes(5000), TPackMode::Fast, nullptr);
  // Half a stream has lost its final block's end, so there is no place to join at.
  deflated.resize(deflated.size() / 2);
  EXPECT_THROW(MakeJoinable(deflated), EZPackError);
}

TEST(ZPack, ModesPackLargeEntriesInChunksTheSameOnAnyThreadCount) {
  // Two and a half chunks, so the last one is short.
  const std::vector<uint8_t> data = TextBytes(static_cast<size_t>(5 * kPackChunkSize / 2));
  for (const TPackMode mode : {TPackMode::Fast, TPackMode::Best}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::vector<uint8_t> first;
    // 0 stands for no crew: a crew of one is still built, but a null pointer is passed.
    for (int threads : {0, 2, 6}) {
      TPackCrew crew(std::max(threads, 1));
      TPieceStream src(data, 100000);
      TMemoryStream out;
      bool aborted = true;
      const uint32_t crc = ZPack(out, src, aborted, {mode, threads > 0 ? &crew : nullptr});
      ASSERT_FALSE(aborted);
      EXPECT_EQ(crc, Crc32(data));
      EXPECT_EQ(InflateRaw(out.Data(), data.size()), data);
      // The run without a crew sets the reference and the runs with 2 and 6 threads are held to
      // it. It is renewed for each mode, as Fast and Best may pack differently.
      if (first.empty()) first = out.Data();
      EXPECT_EQ(out.Data(), first) << threads << " threads";
    }
  }
}

// The chunks handed to the crew are charged to the run's buffer allowance while they are held,
// and given back with them, also when packing stops early.
TEST(PackCrew, ChargesItsChunksToTheRunWhileItHoldsThem) {
  const std::vector<uint8_t> text = TextBytes(static_cast<size_t>(4 * kPackChunkSize));
  const std::vector<uint8_t> noise = RandomBytes(static_cast<size_t>(4 * kPackChunkSize), 5);
  for (const TPackMode mode : {TPackMode::Fast, TPackMode::Best}) {
    for (const std::vector<uint8_t>* data : {&text, &noise}) {  // packed, and abandoned
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << (data == &text ? " text" : " noise"));
      TMemoryAccount account(int64_t{1} << 30, 0);
      const std::shared_ptr<TBufferAllowance> buffers = account.Buffers();
      {
        TPackCrew crew(3);
        const TMemoryHolder holder(account, TMemoryWait::HandBack);
        TMemoryStream src(*data);
        TMemoryStream out;
        bool aborted = false;
        ZPack(out, src, aborted, {mode, &crew});
        EXPECT_EQ(aborted, data == &noise);
      }  // the crew's last tasks (chunks skipped after the stop) are done when it goes
      EXPECT_GT(buffers->Peak(), 0);  // charged even where there is no room: the crew's places are few
      // Best's pool (one compressor, one turn of zopfli) is charged to the same allowance.
      const int64_t pool = mode == TPackMode::Best ? TDeflaterPool::kCompressorCharge + TDeflaterPool::kTurnCharge : 0;
      EXPECT_LE(buffers->Peak(), 2 * 3 * 2 * kPackChunkSize + pool);
      EXPECT_EQ(buffers->Held(), 0);
    }
  }
}

TEST(ZPack, ModesAbandonIncompressibleDataAndRefuseWrongSizes) {
  for (const TPackMode mode : {TPackMode::Fast, TPackMode::Best}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // One crew serves all calls of a mode, so it must remain usable after a pack that was
    // abandoned or threw.
    TPackCrew crew(4);
    for (const size_t size : {size_t{3}, size_t{200000}, static_cast<size_t>(3 * kPackChunkSize)}) {
      TMemoryStream src(RandomBytes(size, 9));
      TMemoryStream out;
      // Starts as false here, so the packer has to set the flag itself.
      bool aborted = false;
      ZPack(out, src, aborted, {mode, &crew});
      EXPECT_TRUE(aborted) << size;
      EXPECT_LT(out.Data().size(), size);
    }
    // With 5000 bytes past the first chunk, a size wrong by 10 either way still means two chunks,
    // and the mismatch shows only in the second.
    const std::vector<uint8_t> data = TextBytes(static_cast<size_t>(kPackChunkSize) + 5000);
    for (int64_t reported : {static_cast<int64_t>(data.size()) + 10, static_cast<int64_t>(data.size()) - 10}) {
      TPieceStream src(data, 4096, reported);
      TMemoryStream out;
      bool aborted = false;
      EXPECT_THROW(ZPack(out, src, aborted, {mode, &crew}), EStreamError) << reported;
    }
  }
}

}  // namespace
}  // namespace pakmill

namespace pakmill {
namespace {

using namespace testing_util;

// A source held in memory is deflated where it is; one read through a stream is copied first.
// Both must give the same bytes, CRC-32 and decision in every mode, with and without a crew.
TEST(ZPack, ASourceInMemoryGivesWhatTheSameSourceReadGives) {
  // One piece, a chunk and a byte, several chunks with a short last one, noise (abandoned).
  const std::vector<std::vector<uint8_t>> cases = {
      TextBytes(70000), TextBytes(static_cast<size_t>(kPackChunkSize) + 1),
      TextBytes(static_cast<size_t>(3 * kPackChunkSize + 4321)), RandomBytes(static_cast<size_t>(2 * kPackChunkSize), 4)};
  TPackCrew crew(4);
  for (const TPackMode mode : {TPackMode::Reference, TPackMode::Fast, TPackMode::Best}) {
    // The strongest level is slow: its chunks are the same code as the fast ones'.
    for (const std::vector<uint8_t>& data : std::span(cases).first(mode == TPackMode::Best ? 2 : cases.size())) {
      for (TPackCrew* on : {static_cast<TPackCrew*>(nullptr), &crew}) {
        if (on != nullptr && mode == TPackMode::Reference) continue;  // the reference way has no chunks
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << ", " << data.size() << " bytes"
                                          << (on ? ", crew" : ""));
        TMemoryStream held(data);
        ASSERT_TRUE(held.Block().has_value());
        TPieceStream read(data, 65536);
        TPackResult r[2];
        TStream* sources[2] = {&held, &read};
        for (int i = 0; i < 2; ++i) {
          TMemoryStream out;
          r[i].crc = ZPack(out, *sources[i], r[i].aborted, {mode, on});
          r[i].out = out.Data();
        }
        EXPECT_EQ(r[0].aborted, r[1].aborted);
        if (!r[1].aborted) {
          EXPECT_EQ(r[0].crc, Crc32(data));
          EXPECT_EQ(r[0].crc, r[1].crc);
          EXPECT_EQ(r[0].out, r[1].out);
        }
      }
    }
  }
}

// A write that fails while the chunks of a large entry are deflated on a crew fails the packing
// with the stream's error, whichever chunk it meets, and leaves no crew work behind.
TEST(ZPack, AFailedWriteOfALargeEntryOnACrewIsRaised) {
  const std::vector<uint8_t> data = TextBytes(static_cast<size_t>(6 * kPackChunkSize));
  TPackCrew crew(3);
  for (const int64_t room : {int64_t{0}, int64_t{1000}, int64_t{kPackChunkSize / 2}}) {
    SCOPED_TRACE(room);
    TPieceStream src(data, 1 << 16);
    TFullDiskStream out(room);
    bool aborted = false;
    try {
      ZPack(out, src, aborted, {TPackMode::Fast, &crew});
      FAIL() << "no failure";
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), kMsgStreamWrite);
    }
  }
}

}  // namespace
}  // namespace pakmill

namespace pakmill {
namespace {

using namespace testing_util;

// What ZPack gives for `data` read whole.
TPackResult PackWhole(const std::vector<uint8_t>& data, const TPackOptions& options) {
  TMemoryStream src(data);
  TMemoryStream out;
  TPackResult r;
  r.crc = ZPack(out, src, r.aborted, options);
  r.out = out.Data();
  return r;
}

// `data` given to `pack` in pieces of `piece` bytes: written, or read into its room.
void Feed(TEarlyPack& pack, const std::vector<uint8_t>& data, size_t piece, bool intoRoom) {
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min(piece, data.size() - at);
    if (intoRoom) {
      const std::span<uint8_t> room = pack.Room();
      const size_t k = std::min(n, room.size());
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), k, room.begin());
      pack.Added(static_cast<int64_t>(k));
      at += k;
    } else {
      pack.WriteBuffer(data.data() + at, static_cast<int64_t>(n));
      at += n;
    }
  }
  // A reader offers room once more before it finds the end.
  if (intoRoom) pack.Room();
}

// Data deflated as it comes, its size learnt at the end, gives the bytes, CRC-32 and decision
// of the same data packed whole, at every size around the chunk boundaries, whether a crew
// deflates the chunks or not; data of one chunk or less is left to ZPack untouched.
TEST(EarlyPack, GivesWhatZPackGivesForTheWholeData) {
  const size_t chunk = static_cast<size_t>(kPackChunkSize);
  std::vector<uint8_t> mixed = RandomBytes(chunk + 100, 3);  // noise first, then text: deflated
  const std::vector<uint8_t> text = TextBytes(2 * chunk);
  mixed.insert(mixed.end(), text.begin(), text.end());
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      TextBytes(1),
      TextBytes(chunk - 1),
      TextBytes(chunk),
      TextBytes(chunk + 1),
      TextBytes(2 * chunk),
      TextBytes(3 * chunk + 4321),
      RandomBytes(2 * chunk + 7, 8),  // ends stored
      mixed,
  };
  TPackCrew crew(3);
  for (const TPackMode mode : {TPackMode::Fast, TPackMode::Best}) {
    for (const std::vector<uint8_t>& data : cases) {
      // The strongest level is slow: two cases on the crew show its windows.
      if (mode == TPackMode::Best && data.size() != chunk + 1 && data.size() != 2 * chunk) continue;
      for (TPackCrew* on : {static_cast<TPackCrew*>(nullptr), &crew}) {
        if (mode == TPackMode::Best && on == nullptr) continue;
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << ", " << data.size() << " bytes"
                                          << (on ? ", crew" : ""));
        const TPackResult want = PackWhole(data, {mode, on});
        for (const bool intoRoom : {false, true}) {
          TMemoryStream out;
          TEarlyPack pack(out, {mode, on});
          Feed(pack, data, intoRoom ? 65536 : 100001, intoRoom);
          EXPECT_EQ(pack.Size(), static_cast<int64_t>(data.size()));
          ASSERT_EQ(pack.Started(), data.size() > chunk);
          if (!pack.Started()) {
            EXPECT_TRUE(out.Data().empty());
            continue;
          }
          bool aborted = !want.aborted;
          const uint32_t crc = pack.Finish(aborted);
          EXPECT_EQ(aborted, want.aborted);
          EXPECT_EQ(crc, Crc32(data));
          if (!want.aborted) {
            EXPECT_EQ(crc, want.crc);
            EXPECT_EQ(out.Data(), want.out);
          }
        }
      }
    }
  }
}

// The chunks on the crew are charged to the run's buffer allowance and given back when the pack
// goes, whether it was finished, failed on its output (the failure comes from Finish, and the
// bytes still pass) or was dropped half-way (the content's inflater failed).
TEST(EarlyPack, GivesTheChunksBackHoweverItEnds) {
  const std::vector<uint8_t> data = TextBytes(static_cast<size_t>(6 * kPackChunkSize + 99));
  for (const int ending : {0, 1, 2}) {  // finished, a full output, dropped
    SCOPED_TRACE(ending);
    TMemoryAccount account(int64_t{1} << 30, 0);
    {
      TPackCrew crew(3);
      const TMemoryHolder holder(account, TMemoryWait::HandBack);
      TMemoryStream memory;
      TFullDiskStream full(int64_t{1000});
      TEarlyPack pack(ending == 1 ? static_cast<TStream&>(full) : memory, {TPackMode::Fast, &crew});
      Feed(pack, ending == 2 ? std::vector<uint8_t>(data.begin(), data.begin() + 4 * kPackChunkSize + 5) : data,
           65536, true);
      if (ending == 0) {
        bool aborted = true;
        EXPECT_EQ(pack.Finish(aborted), Crc32(data));
        EXPECT_FALSE(aborted);
        EXPECT_EQ(InflateRaw(memory.Data(), data.size()), data);
      } else if (ending == 1) {
        EXPECT_EQ(pack.Size(), static_cast<int64_t>(data.size()));
        bool aborted = false;
        try {
          pack.Finish(aborted);
          FAIL() << "no failure";
        } catch (const EStreamError& e) {
          EXPECT_STREQ(e.what(), kMsgStreamWrite);
        }
      }
      EXPECT_GT(account.Buffers()->Peak(), 0);
    }
    EXPECT_LE(account.Buffers()->Peak(), 2 * 3 * 2 * kPackChunkSize);
    EXPECT_EQ(account.Buffers()->Held(), 0);
  }
}

}  // namespace
}  // namespace pakmill
