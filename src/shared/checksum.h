// CRC-32 (the ZIP and PNG one) over a run of bytes: the table-free, vectorised implementation
// of libdeflate, which gives exactly zlib's crc32() values at several times its speed; and the
// CRC-32 of pieces checksummed apart (zlib's combination), so that pieces may be summed on
// several threads.
//
// Thread safety: a pure function; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pakmill {

// Continues `crc` (0 to start) over `n` bytes at `data`.
uint32_t Crc32(uint32_t crc, const void* data, size_t n);

// The CRC-32 of two runs of bytes one after the other, from the CRC-32 of each (`second` over
// `secondSize` bytes, below 2 GiB): what Crc32 over both gives, in a time that barely grows with
// the data.
uint32_t Crc32Combine(uint32_t first, uint32_t second, int64_t secondSize);

}  // namespace pakmill
