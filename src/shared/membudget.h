// The memory budget: the largest single allocation whose size comes from the input (an entry
// read whole, a decoded image, a set of animation frames). Sizes from a damaged or hostile
// header must meet a clear error, not the operating system's out-of-memory killer.
#pragma once

#include <cstdint>

namespace pakmill {

// In bytes: 4 GiB, or PAKMILL_MEMORY_BUDGET_MB mebibytes when that is set to a positive number.
int64_t MemoryBudget();

// Throws EMemoryBudgetError when `bytes` is negative (an overflowed size) or above the budget.
void CheckMemoryBudget(int64_t bytes);

}  // namespace pakmill
