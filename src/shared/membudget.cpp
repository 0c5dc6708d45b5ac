#include "shared/membudget.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/errors.h"

namespace pakmill {

int64_t MemoryBudget() {
  static const int64_t budget = [] {
    constexpr int64_t kMiB = int64_t{1} << 20;
    int64_t mb = 4096;
    if (const char* env = std::getenv("PAKMILL_MEMORY_BUDGET_MB")) {
      char* end = nullptr;
      const long long v = std::strtoll(env, &end, 10);
      if (end != env && v > 0) mb = v;
    }
    // Any larger figure means "no limit"; keep the product within 64 bits.
    if (mb > INT64_MAX / kMiB) mb = INT64_MAX / kMiB;
    return mb * kMiB;
  }();
  return budget;
}

void CheckMemoryBudget(int64_t bytes) {
  if (bytes < 0 || bytes > MemoryBudget()) {
    throw EMemoryBudgetError("memory budget exceeded: " + std::to_string(bytes) + " bytes needed, budget " +
                             std::to_string(MemoryBudget()) + " bytes (set PAKMILL_MEMORY_BUDGET_MB)");
  }
}

}  // namespace pakmill
