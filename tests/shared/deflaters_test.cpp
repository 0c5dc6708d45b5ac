/*
 * Compresses sample data, inflates it again with zlib behind the same window and compares the
 * bytes, so a stream counts as right only if an independent decoder reads it. Size checks then
 * settle when zopfli is tried and whether it beats libdeflate. The pool tests run threads against
 * a small number of compressors and turns, using atomic flags to catch one lent too early. Leases
 * and turns go back as their scopes end, so the braces in those tests set the order of events.
 */
#include "shared/deflaters.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "pakmill/zip_test_util.h"
#include "shared/membudget.h"

namespace pakmill {
namespace {

using namespace testing_util;

// Raw inflate of `in` with `window` as the data before it; throws unless it is one complete
// stream of at most `expected` bytes.
std::vector<uint8_t> InflateAfter(std::span<const uint8_t> window, std::span<const uint8_t> in, size_t expected) {
  // The spare byte gives inflate a real output pointer even when nothing is expected.
  std::vector<uint8_t> out(expected + 1);
  z_stream s{};
  // Negative window bits mean raw deflate, with no zlib header or checksum, and a 32 KiB window.
  inflateInit2(&s, -15);
  // A raw stream takes its dictionary before any input; matches that reach behind the first output
  // byte are resolved in it.
  if (!window.empty()) inflateSetDictionary(&s, window.data(), static_cast<uInt>(window.size()));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  const bool rest = s.avail_in != 0;
  out.resize(s.total_out);
  inflateEnd(&s);
  // A truncated stream never reaches Z_STREAM_END, a match reaching before the window is a data
  // error, and input left over means bytes after the final block.
  if (rc != Z_STREAM_END || rest) throw std::runtime_error("inflate failed");
  return out;
}

// 16-bit samples of a random walk, like recorded sound: libdeflate's strongest level takes some
// 90 % of them, where zopfli is tried and wins.
std::vector<uint8_t> SampledBytes(size_t n, uint32_t seed) {
  // The standard fixes this generator's sequence, and taking % of it instead of using a
  // distribution gives the same samples with every library.
  std::mt19937 rng(seed);
  std::vector<uint8_t> r(n);
  int v = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    // Each step is -300 to 300, and the clamp keeps v within 16 bits: 29900 + 300 stays at 30000.
    // The low byte is stored first, so -2 becomes FE FF.
    v = std::clamp(v + static_cast<int>(rng() % 601) - 300, -30000, 30000);
    r[i] = static_cast<uint8_t>(v & 0xFF);
    r[i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
  return r;
}

// Takes a by value and extends that copy, so the caller's vector stays as it was and Join(half,
// half) works.
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ZopfliDeflateAfter, InflatesBackWithAndWithoutAWindow) {
  if (!HaveZopfli()) GTEST_SKIP() << "no zopfli in this build";
  struct TCase {
    const char* what;
    std::vector<uint8_t> data;
    // Bytes before start are only the window; the stream must hold those from start on.
    size_t start;
  };
  const std::vector<uint8_t> sampled = SampledBytes(150000, 1);
  const std::vector<TCase> cases = {
      {"one byte", Bytes("x"), 0},
      {"a few words", Bytes("wall floor wall floor wall"), 0},
      {"text", TextBytes(5000), 0},
      {"samples over several spans and blocks", sampled, 0},
      {"a run longer than a block", std::vector<uint8_t>(100000, 0), 0},
      {"random bytes", RandomBytes(40000, 2), 0},
      {"samples after a window of their own", sampled, 70000},
      {"the window's last byte alone after it", sampled, sampled.size() - 1},
      {"text after a window longer than deflate's", Join(RandomBytes(50000, 3), TextBytes(3000)), 50000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int iterations : {1, 3}) {
      const std::vector<uint8_t> z = ZopfliDeflateAfter(c.data, c.start, iterations);
      const std::span<const uint8_t> all(c.data);
      // Deflate reaches back at most 32768 bytes, so only that much is given to the decoder: with
      // start 50000 these are bytes 17232 to 49999. With start 0 the window is empty and no
      // dictionary is set.
      const std::span<const uint8_t> window = all.first(c.start).last(std::min<size_t>(c.start, 32768));
      EXPECT_EQ(InflateAfter(window, z, c.data.size() - c.start),
                std::vector<uint8_t>(c.data.begin() + static_cast<ptrdiff_t>(c.start), c.data.end()))
          << iterations << " iterations";
    }
  }
  // With start at the end there is nothing to compress, and the result is no bytes at all, not an
  // empty deflate stream.
  EXPECT_TRUE(ZopfliDeflateAfter(Bytes("abc"), 3, 1).empty());
}

TEST(ZopfliDeflateAfter, RefersBackIntoTheWindow) {
  if (!HaveZopfli()) GTEST_SKIP() << "no zopfli in this build";
  // The second half repeats the first: with the first as its window it is a few matches.
  const std::vector<uint8_t> half = RandomBytes(20000, 4);
  const std::vector<uint8_t> data = Join(half, half);
  const std::vector<uint8_t> primed = ZopfliDeflateAfter(data, half.size(), 1);
  // One match covers at most 258 bytes, so 20000 bytes need at least 78 of them, which fit in 200
  // bytes. Random data without the window would stay near its full size.
  EXPECT_LT(primed.size(), 200u);
  EXPECT_EQ(InflateAfter(half, primed, half.size()), half);
  EXPECT_THROW(InflateAfter({}, primed, half.size()), std::runtime_error);  // it does need the window
}

TEST(ZopfliDeflateAfter, BeatsLibdeflatesStrongestWhereItIsTried) {
  if (!HaveZopfli()) GTEST_SKIP() << "no zopfli in this build";
  TLibDeflater strong(kLibDeflateBestLevel);
  for (const uint32_t seed : {5u, 6u}) {
    const std::vector<uint8_t> data = SampledBytes(120000, seed);
    std::vector<uint8_t> lib;
    ASSERT_TRUE(strong.Compress(data, TDeflateWrap::Raw, SIZE_MAX, lib));
    // Confirms that the samples lie in the range where zopfli is tried; otherwise the comparison
    // below would say nothing about real use.
    ASSERT_TRUE(ZopfliWorthTrying(lib.size(), data.size())) << lib.size();
    EXPECT_LT(ZopfliDeflateAfter(data, 0, 3).size(), lib.size()) << seed;
  }
}

// Both bounds are inclusive, 30 % and 98 %. The row 2999999 of 10000000 is just under the lower
// one, so a percentage rounded to the nearest whole number would wrongly accept it.
TEST(ZopfliWorthTrying, OnlyBetweenTextAndDeflatedData) {
  const struct {
    size_t deflated, size;
    bool worth;
  } cases[] = {{29, 100, false}, {30, 100, true}, {75, 100, true}, {98, 100, true}, {99, 100, false},
               {2999999, 10000000, false}, {9800000, 10000000, true}};
  for (const auto& c : cases) EXPECT_EQ(ZopfliWorthTrying(c.deflated, c.size), c.worth) << c.deflated << "/" << c.size;
}

TEST(CompressBest, TheSmallerOfBothWithinTheLimit) {
  // A compressor outside the pool, at the same level, gives the size and bytes that the pool's
  // result is measured against.
  TLibDeflater lone(kLibDeflateBestLevel);
  TDeflaterPool strong(kLibDeflateBestLevel, 1);
  const std::vector<uint8_t> sampled = SampledBytes(60000, 7);
  const std::vector<uint8_t> text = TextBytes(60000);
  for (const std::vector<uint8_t>* data : {&sampled, &text}) {
    SCOPED_TRACE(data == &text ? "text" : "samples");
    std::vector<uint8_t> lib;
    ASSERT_TRUE(lone.Compress(*data, TDeflateWrap::Raw, SIZE_MAX, lib));
    std::vector<uint8_t> best;
    ASSERT_TRUE(CompressBest(strong, *data, 0, SIZE_MAX, best, 1));
    EXPECT_EQ(InflateRaw(best, data->size()), *data);
    if (data == &text || !HaveZopfli()) {
      EXPECT_EQ(best, lib);  // zopfli is not tried on text
    } else {
      EXPECT_LT(best.size(), lib.size());
    }
    // Below libdeflate's size nothing is made, whatever zopfli might have.
    EXPECT_FALSE(CompressBest(strong, *data, 0, lib.size() - 1, best, 1));
    // best still held the result of the successful call, so a refusal has to clear it as well as
    // return false.
    EXPECT_TRUE(best.empty());
  }
}

TEST(CompressBest, DeflatesOnlyWhatFollowsTheWindow) {
  TDeflaterPool strong(kLibDeflateBestLevel, 1);
  // Longer than 32768 bytes, so the decoder below gets only the tail of it, and the stream must
  // not refer further back.
  const std::vector<uint8_t> window = SampledBytes(40000, 8);
  const std::vector<uint8_t> own = SampledBytes(50000, 9);
  const std::vector<uint8_t> data = Join(window, own);
  std::vector<uint8_t> out;
  ASSERT_TRUE(CompressBest(strong, data, window.size(), SIZE_MAX, out, 1));
  EXPECT_EQ(InflateAfter(std::span<const uint8_t>(window).last(32768), out, own.size()), own);
}

TEST(TDeflaterPool, LendsEachCompressorToOneThreadAtATime) {
  TDeflaterPool pool(kLibDeflateBestLevel, 1);
  const TLibDeflater* first = nullptr;
  {
    const TDeflaterPool::TLease lease = pool.Borrow();
    // Kept only to compare addresses later; the compressor itself goes back to the pool when this
    // lease ends.
    first = &*lease;
    EXPECT_EQ((*lease).Level(), kLibDeflateBestLevel);
  }
  // The only one is kept and lent again; a second thread waits until the first gives it back.
  std::atomic<bool> givenBack{false};
  std::atomic<bool> sharedWhileLent{false};
  std::thread other;
  {
    const TDeflaterPool::TLease lease = pool.Borrow();
    EXPECT_EQ(&*lease, first);
    other = std::thread([&] {
      const TDeflaterPool::TLease mine = pool.Borrow();
      if (!givenBack) sharedWhileLent = true;
      std::vector<uint8_t> out;
      EXPECT_TRUE((*mine).Compress(TextBytes(1000), TDeflateWrap::Raw, SIZE_MAX, out));
    });
    // Gives the other thread time to reach Borrow. If it starts later than this, the test proves
    // less but does not fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before the lease ends. The other way round, the waiting thread could get the compressor
    // and still read false, a false alarm.
    givenBack = true;
  }
  // Joined only after the lease's scope: inside it, the other thread would wait for the compressor
  // this one holds, and neither would go on.
  other.join();
  EXPECT_FALSE(sharedWhileLent);
}

TEST(TDeflaterPool, GivesAtMostItsTurnsAtOnceAndApartFromItsCompressors) {
  // One compressor and two turns, so the third thread's turn has to wait although it borrows no
  // compressor.
  TDeflaterPool pool(kLibDeflateBestLevel, 1, 2);
  std::atomic<bool> ended{false};
  std::atomic<bool> thirdTooEarly{false};
  std::thread third;
  {
    const TDeflaterPool::TTurn first = pool.TakeTurn();
    {
      const TDeflaterPool::TTurn second = pool.TakeTurn();
      const TDeflaterPool::TLease lease = pool.Borrow();  // turns do not use up compressors
      third = std::thread([&] {
        const TDeflaterPool::TTurn mine = pool.TakeTurn();
        if (!ended) thirdTooEarly = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Set while the second turn is still held, so the third thread cannot be let in by its
      // return and find the flag unset.
      ended = true;
    }
    // The first turn is still held here, so the join ends only if the return of one turn is enough
    // to let the third thread in.
    third.join();
  }
  EXPECT_FALSE(thirdTooEarly);
}

// The pool's memory counts in the run's buffer allowance: a compressor from when it is made to
// the pool's end, a turn while it lasts, even past the limit; none of it stays behind.
TEST(TDeflaterPool, ChargesCompressorsAndTurnsToTheAllowance) {
  // Room for exactly one compressor, so the first Borrow fills the allowance and the turn's charge
  // must go past the limit.
  const auto buffers = std::make_shared<TBufferAllowance>(TDeflaterPool::kCompressorCharge);
  {
    // The pool has its own scope because the last check needs it destroyed, while the shared
    // allowance lives on.
    TDeflaterPool pool(kLibDeflateBestLevel, 2, 2);
    { const TDeflaterPool::TLease lease = pool.Borrow(buffers); }
    EXPECT_EQ(buffers->Held(), TDeflaterPool::kCompressorCharge);  // kept, and lent again free
    { const TDeflaterPool::TLease again = pool.Borrow(buffers); }
    EXPECT_EQ(buffers->Held(), TDeflaterPool::kCompressorCharge);
    {
      const TDeflaterPool::TTurn turn = pool.TakeTurn(buffers);
      EXPECT_EQ(buffers->Held(), TDeflaterPool::kCompressorCharge + TDeflaterPool::kTurnCharge);
      EXPECT_FALSE(buffers->TryTake(1));  // the buffers that can go elsewhere are refused
    }
    EXPECT_EQ(buffers->Held(), TDeflaterPool::kCompressorCharge);
    std::vector<uint8_t> out;
    // CompressBest takes what it needs from the pool and the allowance itself; once it returns,
    // only the kept compressor may remain charged.
    ASSERT_TRUE(CompressBest(pool, SampledBytes(20000, 3), 0, SIZE_MAX, out, 1, buffers));
    EXPECT_EQ(buffers->Held(), TDeflaterPool::kCompressorCharge);
  }
  EXPECT_EQ(buffers->Held(), 0);
}

TEST(TDeflaterPool, ManyThreadsShareAFewCompressors) {
  TDeflaterPool pool(kLibDeflateBestLevel, 2);
  const std::vector<uint8_t> data = TextBytes(20000);
  std::vector<uint8_t> expected;
  // The reference comes from a compressor no thread shares, so state left by an earlier borrower,
  // or two threads using one at once, would show up as different bytes.
  TLibDeflater(kLibDeflateBestLevel).Compress(data, TDeflateWrap::Raw, SIZE_MAX, expected);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Six threads compete for two compressors, 30 compressions in all, so leases have to be handed
  // on many times.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const TDeflaterPool::TLease lease = pool.Borrow();
        std::vector<uint8_t> out;
        (*lease).Compress(data, TDeflateWrap::Raw, SIZE_MAX, out);
        if (out != expected) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace pakmill
