// Inflating a complete deflate or zlib stream held in memory in one call (libdeflate), as a
// faster way to the bytes the streaming inflater (zlib) would give for the same stream.
//
// It answers only when it is sure of that answer: a stream it cannot take whole, or that does
// not inflate cleanly, or that the streaming inflater would treat differently (a zlib header
// asking for a smaller window), gives no answer, and the caller inflates it the streaming way,
// which also says what is wrong with it.
//
// Thread safety: any number of threads may call InflateWhole at once, on the same input or on
// different ones. The only state between calls is a pool of decompressor tables under a lock, so
// each call has one of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

namespace pakmill {

// Bytes from malloc(), so that a buffer allocated for a guessed size can shrink in place.
struct TFreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using TMallocBytes = std::unique_ptr<uint8_t[], TFreeBytes>;
// At least one byte; throws std::bad_alloc.
TMallocBytes AllocateBytes(size_t n);

struct TWholeInflated {
  TMallocBytes bytes;  // exactly `size` bytes
  int64_t size = 0;
};

// `zlibWrapped`: a zlib header and Adler-32 trailer around the deflate data (checked), else
// raw deflate. `knownSize` >= 0: the stream must inflate to exactly that many bytes; < 0: to
// any size up to `limit` bytes. Bytes after the end of the stream are ignored, as the
// streaming inflater ignores them.
std::optional<TWholeInflated> InflateWhole(std::span<const uint8_t> in, bool zlibWrapped, int64_t knownSize,
                                           int64_t limit);

}  // namespace pakmill
