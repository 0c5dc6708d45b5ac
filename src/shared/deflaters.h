// Whole-buffer deflaters beyond zlib's level 9: libdeflate at any level, zopfli where the build
// has it, and the smallest of the strong ones. They make other bytes than zlib does, so only
// the runs that ask for them (--fast, --best) use them; the reference bytes stay zlib's.
//
// Thread safety: a TLibDeflater belongs to one thread at a time; the free functions keep no
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct libdeflate_compressor;

namespace pakmill {

// Raw deflate (ZIP method 8) or the zlib format (PNG image data).
enum class TDeflateWrap { Raw, Zlib };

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

// Whether this build has zopfli.
bool HaveZopfli();

// Zopfli's deflate of `in` (its default of 15 iterations below 64 KiB, fewer above). Empty when
// the build has no zopfli.
std::vector<uint8_t> ZopfliCompress(std::span<const uint8_t> in, TDeflateWrap wrap);

// The smallest of libdeflate's strongest level and, for inputs up to kZopfliMaxSize, zopfli:
// false, with `out` empty, when neither fits in `limit` bytes. `strong` is a compressor of
// kLibDeflateBestLevel.
bool CompressSmallest(TLibDeflater& strong, std::span<const uint8_t> in, TDeflateWrap wrap, size_t limit,
                      std::vector<uint8_t>& out, size_t zopfliMaxSize = kZopfliMaxSize);

}  // namespace pakmill
