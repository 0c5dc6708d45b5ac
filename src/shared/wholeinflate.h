// Inflating a complete deflate or zlib stream held in memory in one call (libdeflate), as a
// faster way to the bytes the streaming inflater (zlib) would give for the same stream.
//
// It answers only when it is sure of that answer: a stream it cannot take whole, or that does
// not inflate cleanly, or that the streaming inflater would treat differently (a zlib header
// asking for a smaller window), gives no answer, and the caller inflates it the streaming way,
// which also says what is wrong with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace pakmill {

struct TWholeInflated {
  std::unique_ptr<uint8_t[]> bytes;
  int64_t capacity = 0;  // allocated; only `size` bytes were written
  int64_t size = 0;
};

// `zlibWrapped`: a zlib header and Adler-32 trailer around the deflate data (checked), else
// raw deflate. `knownSize` >= 0: the stream must inflate to exactly that many bytes; < 0: to
// any size up to `limit` bytes. Bytes after the end of the stream are ignored, as the
// streaming inflater ignores them.
std::optional<TWholeInflated> InflateWhole(std::span<const uint8_t> in, bool zlibWrapped, int64_t knownSize,
                                           int64_t limit);

}  // namespace pakmill
