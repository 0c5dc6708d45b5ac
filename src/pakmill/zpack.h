// The deflate packer: one entry's data from a source stream into the output as raw deflate
// (ZIP method 8), with the CRC-32 of the source computed on the way. The attempt is abandoned
// as soon as the compressed data would be at least as large as the source, so that the ZIP
// writer stores the entry instead.
//
// Thread safety: ZPack keeps no state between calls; threads pack at once into streams of
// their own.
//
// Memory use is fixed whatever the entry size: two 64 KiB buffers and one deflate state, all
// released on every exit path.
#pragma once

#include <cstdint>

#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

// A zlib failure (what() is zlib's message text for the code) or "reading error".
class EZPackError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

inline constexpr const char kMsgReadingError[] = "reading error";
inline constexpr int64_t kZPackBufferSize = 65536;

// Deflates all of `ss` (read from position 0) into `ds` at its current position. Returns the
// CRC-32 of the source bytes. On return with `aborted` false, `ds` is positioned right after the
// deflate stream; with `aborted` true nothing of the last output step was written, fewer than
// size bytes follow the start position, and the result is of no use.
//
// Throws EZPackError for zlib errors and a negative read count, and EStreamError
// ("Stream read error") when the source delivers a different number of bytes than its size.
uint32_t ZPack(TStream& ds, TStream& ss, bool& aborted);

}  // namespace pakmill
