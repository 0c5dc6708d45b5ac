// The CRC-32 of pieces checksummed apart and joined.
#include "shared/checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace pakmill::testing {
namespace {

// Byte k is the low eight bits of i * 31 + k, so Piece(5, n) starts at 155 and repeats every 256
// bytes.
std::vector<uint8_t> Piece(int i, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(i * 31 + k);
  return v;
}

TEST(Crc32Combine, IsTheCrcOfBothRuns) {
  const std::vector<uint8_t> data = Piece(5, 300000);
  // Cuts 0 and 300000 leave one side empty, so joining with an empty run must change nothing.
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{4096}, size_t{299999}, size_t{300000}}) {
    SCOPED_TRACE(cut);
    const uint32_t first = Crc32(0, data.data(), cut);
    const uint32_t second = Crc32(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(Crc32Combine(first, second, static_cast<int64_t>(data.size() - cut)), Crc32(0, data.data(), data.size()));
  }
}

}  // namespace
}  // namespace pakmill::testing
