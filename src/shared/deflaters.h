// Whole-buffer deflaters beyond zlib's level 9: libdeflate at any level, zopfli where the build
// has it, and the smallest of the strong ones. They make other bytes than zlib does, so only
// the runs that ask for them (--fast, --best) use them; the reference bytes stay zlib's.
//
// Thread safety: a TLibDeflater belongs to one thread at a time; a TDeflaterPool is shared by
// every thread of a run; the free functions keep no state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct libdeflate_compressor;

namespace pakmill {

class TBufferAllowance;

// Raw deflate (ZIP method 8) or the zlib format (PNG image data).
enum class TDeflateWrap { Raw, Zlib };

// How much of the data before a position deflate may refer to.
inline constexpr size_t kDeflateWindow = 32768;

// The strongest libdeflate level.
inline constexpr int kLibDeflateBestLevel = 12;
// Zopfli is tried on inputs up to this size only: it deflates about 100 KB a second, and on
// larger inputs rarely beats libdeflate's strongest level.
inline constexpr size_t kZopfliMaxSize = size_t{1} << 20;

// A libdeflate compressor of one level (1 to 12), owned.
class TLibDeflater {
 public:
  explicit TLibDeflater(int level);  // throws std::bad_alloc
  ~TLibDeflater();
  TLibDeflater(const TLibDeflater&) = delete;
  TLibDeflater& operator=(const TLibDeflater&) = delete;

  // Compresses `in` into `out` (replacing its contents). False, with `out` empty, when the
  // result would take more than `limit` bytes.
  bool Compress(std::span<const uint8_t> in, TDeflateWrap wrap, size_t limit, std::vector<uint8_t>& out);
  int Level() const { return FLevel; }

 private:
  libdeflate_compressor* FC;
  int FLevel;
};

// At most `most` compressors of one level, made on first need and kept for the pool's life, lent
// to one thread at a time: a strong compressor is megabytes, so a run holds as many as can work
// at once rather than one per thread that might. The pool also gives turns to run zopfli, at
// most `parsers` at once, for the megabytes a parse holds while it works. Borrow and TakeTurn
// wait while all are out; a holder waits for nothing else meanwhile (a thread holds a
// compressor or a turn, never both), so the waits always end.
//
// Given a run's buffer allowance, Borrow charges each compressor it makes to it (until the
// pool's end) and TakeTurn charges each turn (until the turn ends), whether they fit or not:
// what the pool holds then leaves less to the buffers that have somewhere else to go, so
// that the run's memory stays near its allowance however many threads parse at once.
class TDeflaterPool {
 public:
  // What a compressor of kLibDeflateBestLevel and a zopfli parse (ZopfliDeflateAfter: its
  // stores, match cache and hash for a block of at most 32 KiB) hold.
  static constexpr int64_t kCompressorCharge = int64_t{9} << 20;
  static constexpr int64_t kTurnCharge = int64_t{6} << 20;

  TDeflaterPool(int level, int most, int parsers = 1)
      : FLevel(level), FMost(most < 1 ? 1 : most), FParsers(parsers < 1 ? 1 : parsers) {}
  ~TDeflaterPool();
  TDeflaterPool(const TDeflaterPool&) = delete;
  TDeflaterPool& operator=(const TDeflaterPool&) = delete;

  // A compressor on loan, given back when the lease ends.
  class TLease {
   public:
    TLease(TLease&& other) noexcept : FPool(other.FPool), FDeflater(std::move(other.FDeflater)) {}
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;
    TLease& operator=(TLease&&) = delete;
    ~TLease();
    TLibDeflater& operator*() const { return *FDeflater; }

   private:
    friend class TDeflaterPool;
    TLease(TDeflaterPool& pool, std::unique_ptr<TLibDeflater> deflater) : FPool(pool), FDeflater(std::move(deflater)) {}
    TDeflaterPool& FPool;
    std::unique_ptr<TLibDeflater> FDeflater;
  };

  // A turn to run zopfli, over when it ends.
  class TTurn {
   public:
    TTurn(const TTurn&) = delete;
    TTurn& operator=(const TTurn&) = delete;
    ~TTurn();

   private:
    friend class TDeflaterPool;
    TTurn(TDeflaterPool& pool, std::shared_ptr<TBufferAllowance> charged)
        : FPool(pool), FCharged(std::move(charged)) {}
    TDeflaterPool& FPool;
    std::shared_ptr<TBufferAllowance> FCharged;
  };

  // Throws std::bad_alloc when a new compressor cannot be made. `buffers` (may be null): the
  // allowance charged, as the class comment says.
  TLease Borrow(const std::shared_ptr<TBufferAllowance>& buffers = nullptr);
  TTurn TakeTurn(const std::shared_ptr<TBufferAllowance>& buffers = nullptr);
  int Level() const { return FLevel; }

 private:
  int FLevel;
  int FMost;
  int FParsers;
  std::mutex FMutex;
  std::condition_variable FReturned;
  int FMade = 0;
  int FParsing = 0;
  std::vector<std::unique_ptr<TLibDeflater>> FIdle;
  std::vector<std::shared_ptr<TBufferAllowance>> FCharged;  // one for each compressor charged
};

// Whether this build has zopfli.
bool HaveZopfli();

// Zopfli's deflate of `in` (its default of 15 iterations below 64 KiB, fewer above). Empty when
// the build has no zopfli.
std::vector<uint8_t> ZopfliCompress(std::span<const uint8_t> in, TDeflateWrap wrap);

// Raw deflate of data[start, end) by zopfli's optimal parsing, on blocks of its own choosing;
// the bytes before `start` (up to 32 KiB of them) serve as the window, so that a chunk of a
// larger entry can refer back into the chunk before it. The stream ends with a final block.
// The blocks are chosen by a quick first pass (a greedy parse of every 32 KiB, cut where the
// symbol statistics change), not by zopfli's own splitting, which weighs every cut with full
// Huffman trees and takes a tenth of a second even on a few kilobytes. `iterations`: rounds of
// zopfli's cost model per block (1 and up). Empty when the build has no zopfli or there is no
// data after `start`.
std::vector<uint8_t> ZopfliDeflateAfter(std::span<const uint8_t> data, size_t start, int iterations);

// Whether zopfli is worth its time after libdeflate's strongest level made `deflated` bytes of
// `size`: not when that is more than 98 % (little to gain: data deflated already), nor under
// 30 % (text and the like, where both come within a few tenths of a percent of each other and
// zopfli's time, which grows with the input, buys little output).
bool ZopfliWorthTrying(size_t deflated, size_t size);

// The smaller of libdeflate's strongest level (a compressor of `strong`'s) and
// ZopfliDeflateAfter for data[start, end) (in a turn of `strong`'s), when ZopfliWorthTrying
// says so: false, with `out` empty, when libdeflate's does not fit in `limit` bytes (zopfli is
// then not tried). Of equal sizes libdeflate's stays. `buffers`: the allowance the pool charges.
bool CompressBest(TDeflaterPool& strong, std::span<const uint8_t> data, size_t start, size_t limit,
                  std::vector<uint8_t>& out, int iterations,
                  const std::shared_ptr<TBufferAllowance>& buffers = nullptr);

// The smallest of libdeflate's strongest level and, for inputs up to kZopfliMaxSize, zopfli:
// false, with `out` empty, when neither fits in `limit` bytes. `strong` is a compressor of
// kLibDeflateBestLevel.
bool CompressSmallest(TLibDeflater& strong, std::span<const uint8_t> in, TDeflateWrap wrap, size_t limit,
                      std::vector<uint8_t>& out, size_t zopfliMaxSize = kZopfliMaxSize);

}  // namespace pakmill
