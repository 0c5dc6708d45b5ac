#include "shared/wholeinflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace pakmill {

namespace {

struct TDecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using TDecompressorPtr = std::unique_ptr<libdeflate_decompressor, TDecompressorDeleter>;

// A decompressor is a few KiB of tables that no two calls may share. Each call borrows one
// from a pool and gives it back, so there are as many as calls run at once. (Not one per
// thread in a thread_local: the MinGW-w64 runtime frees a thread's storage before it runs the
// destructors of its thread_local objects, and a worker's end then crashes the Windows build.)
std::mutex gPoolLock;
std::vector<TDecompressorPtr> gPool;

class TDecompressorLease {
 public:
  TDecompressorLease() {
    {
      const std::lock_guard<std::mutex> lock(gPoolLock);
      if (!gPool.empty()) {
        FDecompressor = std::move(gPool.back());
        gPool.pop_back();
      }
    }
    if (!FDecompressor) FDecompressor.reset(libdeflate_alloc_decompressor());
  }
  ~TDecompressorLease() {
    if (!FDecompressor) return;
    const std::lock_guard<std::mutex> lock(gPoolLock);
    try {
      gPool.push_back(std::move(FDecompressor));
    } catch (const std::bad_alloc&) {
      // Freed instead of kept.
    }
  }
  TDecompressorLease(const TDecompressorLease&) = delete;
  TDecompressorLease& operator=(const TDecompressorLease&) = delete;
  libdeflate_decompressor* get() const { return FDecompressor.get(); }

 private:
  TDecompressorPtr FDecompressor;
};

// zlib's inflate() sizes its window from the header: a stream that says it was written with a
// smaller window fails there on a longer distance, where libdeflate would go on. Such streams
// (and those needing a preset dictionary, which libdeflate refuses anyway) go the streaming way.
bool PlainZlibHeader(std::span<const uint8_t> in) {
  if (in.size() < 2) return false;
  const unsigned cmf = in[0], flg = in[1];
  return cmf == 0x78 && (flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0;
}

// A first guess at the inflated size of a stream of unknown size. Pages never written to cost
// nothing but address space, so the guess is generous: one attempt covers nearly every entry.
constexpr int64_t kFirstGuessFactor = 8;
constexpr int64_t kGrowthFactor = 8;
constexpr int64_t kSmallestGuess = int64_t{64} << 10;

}  // namespace

TMallocBytes AllocateBytes(size_t n) {
  auto* p = static_cast<uint8_t*>(std::malloc(std::max<size_t>(n, 1)));
  if (p == nullptr) throw std::bad_alloc();
  return TMallocBytes(p);
}

std::optional<TWholeInflated> InflateWhole(std::span<const uint8_t> in, bool zlibWrapped, int64_t knownSize,
                                           int64_t limit) {
  if (zlibWrapped && !PlainZlibHeader(in)) return std::nullopt;
  if (knownSize > limit) return std::nullopt;
  const TDecompressorLease lease;
  libdeflate_decompressor* d = lease.get();
  if (d == nullptr) return std::nullopt;

  const int64_t inSize = static_cast<int64_t>(in.size());
  int64_t capacity = knownSize >= 0 ? knownSize
                                    : std::min(limit, std::max(kSmallestGuess, inSize > limit / kFirstGuessFactor
                                                                                   ? limit
                                                                                   : inSize * kFirstGuessFactor));
  for (;;) {
    TWholeInflated out;
    out.bytes = AllocateBytes(static_cast<size_t>(capacity));
    size_t used = 0, produced = 0;
    const size_t room = static_cast<size_t>(capacity);
    const libdeflate_result rc =
        zlibWrapped ? libdeflate_zlib_decompress_ex(d, in.data(), in.size(), out.bytes.get(), room, &used, &produced)
                    : libdeflate_deflate_decompress_ex(d, in.data(), in.size(), out.bytes.get(), room, &used, &produced);
    if (rc == LIBDEFLATE_SUCCESS) {
      if (knownSize >= 0 && static_cast<int64_t>(produced) != knownSize) return std::nullopt;
      out.size = static_cast<int64_t>(produced);
      // Give back what the guess had too much: shrinking in place copies nothing.
      if (produced < static_cast<size_t>(capacity)) {
        if (void* p = std::realloc(out.bytes.get(), std::max<size_t>(produced, 1))) {
          (void)out.bytes.release();
          out.bytes.reset(static_cast<uint8_t*>(p));
        }
      }
      return out;
    }
    // Too small a guess: try again with more room, up to the limit. Anything else (bad data,
    // or more than a known size) is the streaming inflater's to report or to cut.
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || knownSize >= 0 || capacity >= limit) return std::nullopt;
    capacity = capacity > limit / kGrowthFactor ? limit : capacity * kGrowthFactor;
  }
}

}  // namespace pakmill
