#include "shared/deflaters.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "shared/membudget.h"

#ifdef PAKMILL_HAVE_ZOPFLI
#include <zopfli/zopfli.h>
// These headers of zopfli's have no C++ guards of their own.
extern "C" {
#include <zopfli/deflate.h>
#include <zopfli/lz77.h>
}
#endif

namespace pakmill {

TLibDeflater::TLibDeflater(int level) : FC(libdeflate_alloc_compressor(level)), FLevel(level) {
  if (FC == nullptr) throw std::bad_alloc();
}

TLibDeflater::~TLibDeflater() { libdeflate_free_compressor(FC); }

bool TLibDeflater::Compress(std::span<const uint8_t> in, TDeflateWrap wrap, size_t limit, std::vector<uint8_t>& out) {
  const size_t bound = wrap == TDeflateWrap::Raw ? libdeflate_deflate_compress_bound(FC, in.size())
                                                 : libdeflate_zlib_compress_bound(FC, in.size());
  out.resize(std::min(bound, limit));
  // libdeflate returns 0 when the result does not fit the room it was given.
  const size_t n = out.empty() ? 0
                   : wrap == TDeflateWrap::Raw
                       ? libdeflate_deflate_compress(FC, in.data(), in.size(), out.data(), out.size())
                       : libdeflate_zlib_compress(FC, in.data(), in.size(), out.data(), out.size());
  out.resize(n);
  // The room was the bound, about the input's size, and all of it was touched: a result that
  // waits to be written (a chunk behind a slower one) keeps only its own bytes.
  if (out.capacity() - n > (out.capacity() >> 3) + 4096) out.shrink_to_fit();
  return n != 0;
}

TDeflaterPool::TLease::~TLease() {
  if (!FDeflater) return;  // moved from
  {
    std::lock_guard lock(FPool.FMutex);
    FPool.FIdle.push_back(std::move(FDeflater));
  }
  FPool.FReturned.notify_all();
}

TDeflaterPool::~TDeflaterPool() {
  for (const std::shared_ptr<TBufferAllowance>& b : FCharged) b->Give(kCompressorCharge);
}

TDeflaterPool::TLease TDeflaterPool::Borrow(const std::shared_ptr<TBufferAllowance>& buffers) {
  std::unique_lock lock(FMutex);
  FReturned.wait(lock, [&] { return !FIdle.empty() || FMade < FMost; });
  if (!FIdle.empty()) {
    std::unique_ptr<TLibDeflater> d = std::move(FIdle.back());
    FIdle.pop_back();
    return TLease(*this, std::move(d));
  }
  ++FMade;  // counted before it is made, so that no other thread makes one beyond the most
  lock.unlock();
  try {
    std::unique_ptr<TLibDeflater> d = std::make_unique<TLibDeflater>(FLevel);
    if (buffers) {
      {
        const std::lock_guard charging(FMutex);
        FCharged.push_back(buffers);
      }
      buffers->Take(kCompressorCharge);
    }
    return TLease(*this, std::move(d));
  } catch (...) {
    lock.lock();
    --FMade;
    lock.unlock();
    FReturned.notify_all();
    throw;
  }
}

TDeflaterPool::TTurn::~TTurn() {
  if (FCharged) FCharged->Give(kTurnCharge);
  {
    std::lock_guard lock(FPool.FMutex);
    --FPool.FParsing;
  }
  FPool.FReturned.notify_all();
}

TDeflaterPool::TTurn TDeflaterPool::TakeTurn(const std::shared_ptr<TBufferAllowance>& buffers) {
  std::unique_lock lock(FMutex);
  FReturned.wait(lock, [&] { return FParsing < FParsers; });
  ++FParsing;
  if (buffers) buffers->Take(kTurnCharge);
  return TTurn(*this, buffers);
}

bool ZopfliWorthTrying(size_t deflated, size_t size) {
  return deflated * 100 <= size * 98 && deflated * 100 >= size * 30;
}

#ifdef PAKMILL_HAVE_ZOPFLI

bool HaveZopfli() { return true; }

namespace {

// The span of one first pass: its parse takes some 32 bytes a symbol, at most one a byte. Short
// spans cut more finely, which on a realistic mix pays for the tables of the extra blocks
// (sampled sound most: its statistics drift).
constexpr size_t kSplitSpan = size_t{32} << 10;
// The most blocks one span is cut into by the statistics.
constexpr int kMaxBlocksPerSpan = 30;
// Zopfli's parse of a block holds some 30 bytes a byte of it: longer blocks are cut evenly.
constexpr size_t kMaxBlockLength = size_t{32} << 10;

// Owns a zopfli LZ77 store.
class TLz77Store {
 public:
  explicit TLz77Store(const uint8_t* data) { ZopfliInitLZ77Store(data, &FStore); }
  ~TLz77Store() { ZopfliCleanLZ77Store(&FStore); }
  TLz77Store(const TLz77Store&) = delete;
  TLz77Store& operator=(const TLz77Store&) = delete;
  ZopfliLZ77Store* operator->() { return &FStore; }
  ZopfliLZ77Store* get() { return &FStore; }

 private:
  ZopfliLZ77Store FStore;
};

// c·log2(c) for the counts of one span, worked out once.
double CLogC(size_t c) {
  static const std::vector<double> table = [] {
    std::vector<double> t(kSplitSpan + 1);
    for (size_t i = 1; i < t.size(); ++i) t[i] = static_cast<double>(i) * std::log2(static_cast<double>(i));
    return t;
  }();
  return table[c];
}

// A greedy parse of data[start, end) (a short hash chain: the cut points need the statistics of
// the symbols, not the best matches), into `store`.
void QuickParse(const uint8_t* data, size_t start, size_t end, ZopfliLZ77Store* store) {
  constexpr int kHashBits = 15;
  constexpr int kChainDepth = 16;
  constexpr size_t kMaxMatch = 258;
  const size_t from = start > kDeflateWindow ? start - kDeflateWindow : 0;
  std::vector<int32_t> head(size_t{1} << kHashBits, -1);
  std::vector<int32_t> prev(end - from, -1);
  auto hash = [&](size_t p) {
    return ((size_t{data[p]} << 10) ^ (size_t{data[p + 1]} << 5) ^ data[p + 2]) & ((size_t{1} << kHashBits) - 1);
  };
  auto insert = [&](size_t p) {
    if (p + 3 > end) return;
    const size_t h = hash(p);
    prev[p - from] = head[h];
    head[h] = static_cast<int32_t>(p - from);
  };
  for (size_t p = from; p < start; ++p) insert(p);
  for (size_t p = start; p < end;) {
    size_t bestLength = 0;
    size_t bestDistance = 0;
    if (p + 3 <= end) {
      const size_t most = std::min(kMaxMatch, end - p);
      int32_t candidate = head[hash(p)];
      for (int depth = 0; candidate >= 0 && depth < kChainDepth; ++depth) {
        const size_t q = from + static_cast<size_t>(candidate);
        if (p - q > kDeflateWindow) break;
        if (data[q + bestLength] == data[p + bestLength]) {
          size_t n = 0;
          while (n < most && data[q + n] == data[p + n]) ++n;
          if (n > bestLength) {
            bestLength = n;
            bestDistance = p - q;
            if (n == most) break;
          }
        }
        candidate = prev[q - from];
      }
    }
    if (bestLength >= 3) {
      ZopfliStoreLitLenDist(static_cast<unsigned short>(bestLength), static_cast<unsigned short>(bestDistance), p, store);
      for (size_t k = 0; k < bestLength; ++k) insert(p + k);
      p += bestLength;
    } else {
      ZopfliStoreLitLenDist(data[p], 0, p, store);
      insert(p);
      ++p;
    }
  }
}

// The symbol counts of one side of a cut, with the entropy sums kept up to date as symbols move.
struct TSide {
  std::array<size_t, ZOPFLI_NUM_LL> ll{};
  std::array<size_t, ZOPFLI_NUM_D> d{};
  size_t nll = 0, nd = 0;
  double sll = 0, sd = 0;  // sums of c·log2(c)

  static void Move(size_t& c, size_t& n, double& s, bool add) {
    s -= CLogC(c);
    c = add ? c + 1 : c - 1;
    n = add ? n + 1 : n - 1;
    s += CLogC(c);
  }
  void Change(const ZopfliLZ77Store* store, size_t i, bool add) {
    Move(ll[store->ll_symbol[i]], nll, sll, add);
    if (store->dists[i] != 0) Move(d[store->d_symbol[i]], nd, sd, add);
  }
  // The entropy of its symbols in bits: its size but for the Huffman tables, which zopfli's
  // own sizes add when a cut is weighed, and the extra bits, which no cut changes.
  double Bits() const { return CLogC(nll) - sll + CLogC(nd) - sd; }
};

// The best cut of symbols [a, b) by the estimate (a + 1 to b - 1).
size_t BestCut(const ZopfliLZ77Store* store, size_t a, size_t b) {
  TSide left;
  TSide right;
  for (size_t i = a; i < b; ++i) right.Change(store, i, true);
  double best = 0;
  size_t cut = a + 1;
  for (size_t i = a; i + 1 < b; ++i) {
    left.Change(store, i, true);
    right.Change(store, i, false);
    const double bits = left.Bits() + right.Bits();
    if (i == a || bits < best) {
      best = bits;
      cut = i + 1;
    }
  }
  return cut;
}

// The byte offsets, after `start` and before `end`, where data[start, end) is cut into blocks.
void CutSpan(const uint8_t* data, size_t start, size_t end, std::vector<size_t>& cuts) {
  TLz77Store store(data);
  QuickParse(data, start, end, store.get());
  // Cuts in symbols, beginning and end included; a block is done when no cut of it pays.
  std::vector<size_t> bounds{0, store->size};
  std::vector<bool> done{false};
  while (static_cast<int>(bounds.size()) - 1 < kMaxBlocksPerSpan) {
    // The longest block not done yet, as zopfli does.
    size_t which = bounds.size();
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      if (!done[i] && (which == bounds.size() || bounds[i + 1] - bounds[i] > bounds[which + 1] - bounds[which])) {
        which = i;
      }
    }
    if (which == bounds.size()) break;
    const size_t a = bounds[which];
    const size_t b = bounds[which + 1];
    if (b - a < 10) {
      done[which] = true;
      continue;
    }
    const size_t cut = BestCut(store.get(), a, b);
    // The estimate chooses the place; zopfli's own block sizes decide whether to cut there.
    const double whole = ZopfliCalculateBlockSizeAutoType(store.get(), a, b);
    const double parts = ZopfliCalculateBlockSizeAutoType(store.get(), a, cut) +
                         ZopfliCalculateBlockSizeAutoType(store.get(), cut, b);
    if (parts < whole) {
      bounds.insert(bounds.begin() + static_cast<ptrdiff_t>(which) + 1, cut);
      done.insert(done.begin() + static_cast<ptrdiff_t>(which) + 1, false);
    } else {
      done[which] = true;
    }
  }
  for (size_t i = 1; i + 1 < bounds.size(); ++i) cuts.push_back(store->pos[bounds[i]]);
}

}  // namespace

std::vector<uint8_t> ZopfliDeflateAfter(std::span<const uint8_t> data, size_t start, int iterations) {
  if (start >= data.size()) return {};
  // Where the blocks end, each block at most kMaxBlockLength.
  std::vector<size_t> ends;
  for (size_t spanStart = start; spanStart < data.size(); spanStart += kSplitSpan) {
    const size_t spanEnd = std::min(data.size(), spanStart + kSplitSpan);
    std::vector<size_t> cuts;
    CutSpan(data.data(), spanStart, spanEnd, cuts);
    cuts.push_back(spanEnd);
    size_t from = spanStart;
    for (const size_t to : cuts) {
      const size_t pieces = (to - from + kMaxBlockLength - 1) / kMaxBlockLength;
      for (size_t k = 1; k <= pieces; ++k) ends.push_back(from + (to - from) * k / pieces);
      from = to;
    }
  }
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = std::max(iterations, 1);
  options.blocksplitting = 0;
  unsigned char* out = nullptr;
  size_t size = 0;
  unsigned char bit = 0;
  struct TFree {
    unsigned char*& p;
    ~TFree() { std::free(p); }
  } owned{out};
  size_t from = start;
  for (size_t i = 0; i < ends.size(); ++i) {
    // Type 2 lets zopfli choose stored, fixed or dynamic codes for the block.
    ZopfliDeflatePart(&options, 2, i + 1 == ends.size() ? 1 : 0, data.data(), from, ends[i], &bit, &out, &size);
    if (out == nullptr) throw std::bad_alloc();
    from = ends[i];
  }
  return std::vector<uint8_t>(out, out + size);
}

std::vector<uint8_t> ZopfliCompress(std::span<const uint8_t> in, TDeflateWrap wrap) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  // Each iteration costs as much as the first; beyond 64 KiB the later ones seldom pay.
  options.numiterations = in.size() <= 65536 ? 15 : 5;
  unsigned char* data = nullptr;
  size_t size = 0;
  ZopfliCompress(&options, wrap == TDeflateWrap::Raw ? ZOPFLI_FORMAT_DEFLATE : ZOPFLI_FORMAT_ZLIB, in.data(),
                 in.size(), &data, &size);
  // Zopfli allocates its output with malloc, so ownership is taken before the copy below, which
  // may throw.
  const std::unique_ptr<unsigned char, decltype(&std::free)> owned(data, &std::free);
  if (data == nullptr && size != 0) throw std::bad_alloc();
  return std::vector<uint8_t>(data, data + size);
}

#else

bool HaveZopfli() { return false; }

std::vector<uint8_t> ZopfliCompress(std::span<const uint8_t>, TDeflateWrap) { return {}; }

std::vector<uint8_t> ZopfliDeflateAfter(std::span<const uint8_t>, size_t, int) { return {}; }

#endif

bool CompressBest(TDeflaterPool& strong, std::span<const uint8_t> data, size_t start, size_t limit,
                  std::vector<uint8_t>& out, int iterations, const std::shared_ptr<TBufferAllowance>& buffers) {
  const std::span<const uint8_t> own = data.subspan(std::min(start, data.size()));
  if (!(*strong.Borrow(buffers)).Compress(own, TDeflateWrap::Raw, limit, out)) return false;
  if (HaveZopfli() && !own.empty() && ZopfliWorthTrying(out.size(), own.size())) {
    const TDeflaterPool::TTurn turn = strong.TakeTurn(buffers);
    std::vector<uint8_t> z = ZopfliDeflateAfter(data, start, iterations);
    if (!z.empty() && z.size() < out.size()) out = std::move(z);
  }
  return true;
}

bool CompressSmallest(TLibDeflater& strong, std::span<const uint8_t> in, TDeflateWrap wrap, size_t limit,
                      std::vector<uint8_t>& out, size_t zopfliMaxSize) {
  bool ok = strong.Compress(in, wrap, limit, out);
  if (HaveZopfli() && !in.empty() && in.size() <= zopfliMaxSize) {
    // Kept apart from `out`, so libdeflate's result survives when zopfli's is larger or over the
    // limit.
    std::vector<uint8_t> z = ZopfliCompress(in, wrap);
    // Strictly smaller: of equal sizes libdeflate's stays, whatever zopfli's version does.
    if (!z.empty() && z.size() <= limit && (!ok || z.size() < out.size())) {
      out = std::move(z);
      ok = true;
    }
  }
  return ok;
}

}  // namespace pakmill
