#include "shared/membudget.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shared/errors.h"

namespace pakmill {

namespace {

constexpr const char kVariable[] = "PAKMILL_MEMORY_BUDGET_MB";
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kDefaultMiB = 4096;

// The variable's value in MiB; nullopt when it is malformed. Figures too large for 64 bits of
// bytes mean "no limit" and are capped.
std::optional<int64_t> ParseMiB(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t mb = 0;
  for (const char c : text) {
    mb = std::min(INT64_MAX / kMiB, mb * 10 + (c - '0'));
  }
  if (mb == 0) return std::nullopt;
  return mb;
}

const char* Setting() {
  const char* env = std::getenv(kVariable);
  return env != nullptr && *env != '\0' ? env : nullptr;
}

}  // namespace

int64_t MemoryBudget() {
  static const int64_t budget = [] {
    const char* env = Setting();
    return (env != nullptr ? ParseMiB(env).value_or(kDefaultMiB) : kDefaultMiB) * kMiB;
  }();
  return budget;
}

void CheckMemoryBudgetSetting() {
  const char* env = Setting();
  if (env != nullptr && !ParseMiB(env)) {
    throw EPakmillError(std::string(kVariable) + " must be a whole number of mebibytes from 1 up (digits only), not \"" +
                        env + "\"");
  }
}

void CheckMemoryBudget(int64_t bytes) {
  if (bytes < 0 || bytes > MemoryBudget()) {
    throw EMemoryBudgetError("memory budget exceeded: " + std::to_string(bytes) + " bytes needed, budget " +
                             std::to_string(MemoryBudget()) + " bytes (set " + kVariable + ")");
  }
}

}  // namespace pakmill
