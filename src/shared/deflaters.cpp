/*
 * Deflates a whole buffer into raw or zlib-wrapped bytes while holding the result to a size limit.
 * CompressSmallest lets libdeflate write straight into the caller's vector, then swaps in a zopfli
 * result if that one fits and is smaller. Without zopfli, stubs of the same signature take over,
 * so CompressSmallest needs no conditional code of its own.
 */
#include "shared/deflaters.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#ifdef PAKMILL_HAVE_ZOPFLI
#include <zopfli/zopfli.h>
#endif

namespace pakmill {

TLibDeflater::TLibDeflater(int level) : FC(libdeflate_alloc_compressor(level)), FLevel(level) {
  if (FC == nullptr) throw std::bad_alloc();
}

TLibDeflater::~TLibDeflater() { libdeflate_free_compressor(FC); }

bool TLibDeflater::Compress(std::span<const uint8_t> in, TDeflateWrap wrap, size_t limit, std::vector<uint8_t>& out) {
  const size_t bound = wrap == TDeflateWrap::Raw ? libdeflate_deflate_compress_bound(FC, in.size())
                                                 : libdeflate_zlib_compress_bound(FC, in.size());
  // Capping the room at `limit` makes libdeflate enforce it: with a bound of 1000 and a limit of
  // 100, a 101-byte result does not fit and gives 0. A limit of 0 leaves no room and fails without
  // a call.
  out.resize(std::min(bound, limit));
  // libdeflate returns 0 when the result does not fit the room it was given.
  const size_t n = out.empty() ? 0
                   : wrap == TDeflateWrap::Raw
                       ? libdeflate_deflate_compress(FC, in.data(), in.size(), out.data(), out.size())
                       : libdeflate_zlib_compress(FC, in.data(), in.size(), out.data(), out.size());
  out.resize(n);
  return n != 0;
}

#ifdef PAKMILL_HAVE_ZOPFLI

bool HaveZopfli() { return true; }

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

#endif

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
