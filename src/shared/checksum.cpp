#include "shared/checksum.h"

#include <libdeflate.h>
#include <zlib.h>

namespace pakmill {

// An empty run keeps `crc`; libdeflate would return 0 for null data.
uint32_t Crc32(uint32_t crc, const void* data, size_t n) { return n == 0 ? crc : libdeflate_crc32(crc, data, n); }

uint32_t Crc32Combine(uint32_t first, uint32_t second, int64_t secondSize) {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

}  // namespace pakmill
