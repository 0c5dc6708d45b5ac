/*
 * Continues a running CRC-32 through libdeflate.
 */
#include "shared/checksum.h"

#include <libdeflate.h>

namespace pakmill {

// An empty run keeps `crc`; libdeflate would return 0 for null data.
uint32_t Crc32(uint32_t crc, const void* data, size_t n) { return n == 0 ? crc : libdeflate_crc32(crc, data, n); }

}  // namespace pakmill
