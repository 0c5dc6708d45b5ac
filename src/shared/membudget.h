// The memory budget: the largest single allocation whose size comes from the input (an entry
// read whole, a decoded image, a set of animation frames). Sizes from a damaged or hostile
// header must meet a clear error, not the operating system's out-of-memory killer.
//
// Thread safety: the functions may be called on any thread, many at once; they read the
// environment, which nothing changes while a run goes on.
#pragma once

#include <cstdint>

namespace pakmill {

// In bytes: 4 GiB, or PAKMILL_MEMORY_BUDGET_MB mebibytes when that is set (and not empty).
int64_t MemoryBudget();

// Throws EPakmillError when PAKMILL_MEMORY_BUDGET_MB is set to anything but a whole number of
// mebibytes from 1 up, written in decimal digits only; a run checks this before it writes
// anything, so that a mistyped setting is not taken silently.
void CheckMemoryBudgetSetting();

// Throws EMemoryBudgetError when `bytes` is negative (an overflowed size) or above the budget.
void CheckMemoryBudget(int64_t bytes);

}  // namespace pakmill
