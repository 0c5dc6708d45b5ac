#include "shared/membudget.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "shared/errors.h"

namespace pakmill {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The thread's current holder: set only by TMemoryHolder, for as long as it lives, so that the
// readers and the imaging code, which know nothing of runs, charge the run that called them.
thread_local TMemoryHolder* tCurrentHolder = nullptr;

[[noreturn]] void ThrowOverBudget(int64_t bytes, int64_t budget) {
  throw EMemoryBudgetError("memory budget exceeded: " + std::to_string(bytes) + " bytes needed, budget " +
                           std::to_string(budget) + " bytes (set " + kMemoryBudgetVariable + ")");
}

}  // namespace

int64_t DefaultMemoryBudget() {
  const int64_t physical = platform::PhysicalMemoryBytes();
  if (physical <= 0) return 4096 * kMiB;
  return std::clamp<int64_t>(physical / 4, 512 * kMiB, 4096 * kMiB);
}

int64_t ParseMemoryBudget(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return DefaultMemoryBudget();
  const std::string_view text = *setting;
  int64_t mb = 0;
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (const char c : text) mb = std::min(INT64_MAX / kMiB, mb * 10 + (c - '0'));
  }
  if (!digits || mb == 0) {
    throw EPakmillError(std::string(kMemoryBudgetVariable) +
                        " must be a whole number of mebibytes from 1 up (digits only), not \"" + *setting + "\"");
  }
  return mb * kMiB;
}

bool TBufferAllowance::TryTake(int64_t bytes) {
  if (bytes <= 0) return true;
  int64_t held = FHeld.load();
  do {
    if (held + bytes > FLimit) return false;
  } while (!FHeld.compare_exchange_weak(held, held + bytes));
  NotePeak(held + bytes);
  return true;
}

void TBufferAllowance::Take(int64_t bytes) {
  if (bytes <= 0) return;
  NotePeak(FHeld.fetch_add(bytes) + bytes);
}

void TBufferAllowance::Give(int64_t bytes) {
  if (bytes > 0) FHeld.fetch_sub(bytes);
}

void TBufferAllowance::NotePeak(int64_t held) {
  int64_t peak = FPeak.load();
  while (held > peak && !FPeak.compare_exchange_weak(peak, held)) {
  }
}

int64_t DefaultBufferAllowance(int64_t budget) { return std::clamp<int64_t>(budget / 32, 32 * kMiB, 96 * kMiB); }

TMemoryAccount::TMemoryAccount(int64_t budget, int64_t buffers)
    : FBudget(budget),
      FBuffers(std::make_shared<TBufferAllowance>(buffers >= 0 ? buffers : DefaultBufferAllowance(budget))) {}

int64_t TMemoryAccount::Held() const {
  std::lock_guard lock(FMutex);
  return FHeld;
}

int64_t TMemoryAccount::Peak() const {
  std::lock_guard lock(FMutex);
  return FPeak;
}

TMemoryHolder::TMemoryHolder(TMemoryAccount& account, TMemoryWait mode)
    : FAccount(account), FMode(mode), FPrevious(tCurrentHolder) {
  tCurrentHolder = this;
}

TMemoryHolder::~TMemoryHolder() {
  Release();
  tCurrentHolder = FPrevious;
}

void TMemoryHolder::Charge(int64_t bytes) {
  TMemoryAccount& a = FAccount;
  if (bytes < 0 || bytes > a.FBudget) ThrowOverBudget(bytes, a.FBudget);
  if (FMode == TMemoryWait::CheckOnly || bytes == 0) return;
  std::unique_lock lock(a.FMutex);
  const auto fits = [&] { return a.FHeld + bytes <= a.FBudget; };
  if (FMode == TMemoryWait::HandBack) {
    if (FHeld > 0) {
      // Waiting while holding could wait for another holder that waits for this one; alone,
      // there is no one to wait for.
      if (!fits() && (a.FHeld > FHeld || a.FLastResortWaiting > 0)) throw EMemoryShortage();
    } else {
      // Holding nothing, this thread delays no one; a last resort waiting goes first.
      a.FReleased.wait(lock, [&] { return a.FLastResortWaiting == 0 && fits(); });
    }
  } else if (!fits() && a.FHeld > FHeld) {
    // Every other holder either holds nothing or never waits while holding, so what they hold
    // comes back; no worker starts taking more meanwhile.
    ++a.FLastResortWaiting;
    a.FReleased.wait(lock, [&] { return fits() || a.FHeld == FHeld; });
    --a.FLastResortWaiting;
    a.FReleased.notify_all();
  }
  a.FHeld += bytes;
  FHeld += bytes;
  a.FPeak = std::max(a.FPeak, a.FHeld);
}

void TMemoryHolder::Release() {
  if (FHeld == 0) return;
  {
    std::lock_guard lock(FAccount.FMutex);
    FAccount.FHeld -= FHeld;
    FHeld = 0;
  }
  FAccount.FReleased.notify_all();
}

std::shared_ptr<TBufferAllowance> CurrentBufferAllowance() {
  return tCurrentHolder != nullptr ? tCurrentHolder->Buffers() : nullptr;
}

int64_t CurrentMemoryBudget() { return tCurrentHolder != nullptr ? tCurrentHolder->Budget() : DefaultMemoryBudget(); }

void CheckMemoryTotal(int64_t bytes) {
  const int64_t budget = CurrentMemoryBudget();
  if (bytes < 0 || bytes > budget) ThrowOverBudget(bytes, budget);
}

void CheckMemoryBudget(int64_t bytes) {
  if (tCurrentHolder != nullptr) {
    tCurrentHolder->Charge(bytes);
    return;
  }
  const int64_t budget = DefaultMemoryBudget();
  if (bytes < 0 || bytes > budget) ThrowOverBudget(bytes, budget);
}

}  // namespace pakmill
