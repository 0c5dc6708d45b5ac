// Shared set-up of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pakmill::fuzz {

// Keeps input-driven allocations far below libFuzzer's memory limit, so a budget refusal (a
// clean error) is what a huge declared size produces; runs are given the same budget.
inline constexpr int64_t kFuzzMemoryBudget = int64_t{256} << 20;

// Call first in every target, on the thread that runs the inputs: sets kFuzzMemoryBudget for the
// code a target calls outside a run.
void FuzzInit();

inline std::span<const uint8_t> Bytes(const uint8_t* data, size_t size) {
  return data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(data, size);
}

}  // namespace pakmill::fuzz
