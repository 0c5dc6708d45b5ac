// CRC-32 (the ZIP and PNG one) over a run of bytes: the table-free, vectorised implementation
// of libdeflate, which gives exactly zlib's crc32() values at several times its speed.
//
// Thread safety: a pure function; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pakmill {

// Continues `crc` (0 to start) over `n` bytes at `data`.
uint32_t Crc32(uint32_t crc, const void* data, size_t n);

}  // namespace pakmill
