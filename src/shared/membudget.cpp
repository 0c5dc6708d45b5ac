#include "shared/membudget.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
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

// The variable's text; nothing when it is not set or empty.
std::optional<std::string> Setting() {
  std::optional<std::string> value = platform::EnvironmentVariable(kVariable);
  if (value && value->empty()) value.reset();
  return value;
}

}  // namespace

int64_t MemoryBudget() {
  static const int64_t budget = [] {
    const std::optional<std::string> env = Setting();
    return (env ? ParseMiB(*env).value_or(kDefaultMiB) : kDefaultMiB) * kMiB;
  }();
  return budget;
}

void CheckMemoryBudgetSetting() {
  const std::optional<std::string> env = Setting();
  if (env && !ParseMiB(*env)) {
    throw EPakmillError(std::string(kVariable) + " must be a whole number of mebibytes from 1 up (digits only), not \"" +
                        *env + "\"");
  }
}

void CheckMemoryBudget(int64_t bytes) {
  if (bytes < 0 || bytes > MemoryBudget()) {
    throw EMemoryBudgetError("memory budget exceeded: " + std::to_string(bytes) + " bytes needed, budget " +
                             std::to_string(MemoryBudget()) + " bytes (set " + kVariable + ")");
  }
}

}  // namespace pakmill
