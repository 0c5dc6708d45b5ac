// Shared set-up of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pakmill::fuzz {

// Call first in every target: keeps input-driven allocations far below libFuzzer's memory limit,
// so a budget refusal (a clean error) is what a huge declared size produces.
void FuzzInit();

inline std::span<const uint8_t> Bytes(const uint8_t* data, size_t size) {
  return data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(data, size);
}

}  // namespace pakmill::fuzz
