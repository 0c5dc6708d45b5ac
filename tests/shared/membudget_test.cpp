// The run-wide memory account: one budget for what every thread of a run holds at once.
#include "shared/membudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "shared/errors.h"

namespace pakmill::testing {
namespace {

using namespace std::chrono_literals;
// 64 bits wide, so that products such as 4096 * kMiB do not overflow an int.
constexpr int64_t kMiB = int64_t{1} << 20;

TEST(MemoryBudgetSetting, ParsesMebibytesAndRefusesEverythingElse) {
  // An unset variable and an empty one both mean the default.
  EXPECT_EQ(ParseMemoryBudget(std::nullopt), DefaultMemoryBudget());
  EXPECT_EQ(ParseMemoryBudget(std::string()), DefaultMemoryBudget());
  EXPECT_EQ(ParseMemoryBudget("1"), kMiB);
  // Leading zeros are skipped and the number stays decimal, not octal.
  EXPECT_EQ(ParseMemoryBudget("0008192"), 8192 * kMiB);
  // The largest whole number of mebibytes an int64_t can hold, 2^63 - 2^20 bytes; larger settings
  // are lowered to it instead of overflowing.
  EXPECT_EQ(ParseMemoryBudget("99999999999999999999999"), INT64_MAX / kMiB * kMiB);  // no limit, capped
  for (const char* bad : {"0", "-1", "+1", "1.5", " 1", "1 ", "1M", "abc"}) {
    try {
      ParseMemoryBudget(bad);
      ADD_FAILURE() << bad << " taken";
    } catch (const EPakmillError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("PAKMILL_MEMORY_BUDGET_MB must be a whole number of mebibytes from 1 up "
                                                   "(digits only), not \"") + bad + "\"");
    }
  }
}

TEST(MemoryBudgetDefault, IsAShareOfPhysicalMemoryWithinBounds) {
  EXPECT_GE(DefaultMemoryBudget(), 512 * kMiB);
  EXPECT_LE(DefaultMemoryBudget(), 4096 * kMiB);
}

TEST(MemoryAccount, AChargeAboveTheWholeBudgetFailsWithTheBudgetMessage) {
  TMemoryAccount account(1024);
  // No amount of waiting makes room for 2048 bytes in a budget of 1024, so every mode must fail at
  // once.
  for (const TMemoryWait mode : {TMemoryWait::HandBack, TMemoryWait::Wait, TMemoryWait::CheckOnly}) {
    TMemoryHolder holder(account, mode);
    try {
      CheckMemoryBudget(2048);
      ADD_FAILURE() << "taken";
    } catch (const EMemoryBudgetError& e) {
      EXPECT_STREQ(e.what(),
                   "memory budget exceeded: 2048 bytes needed, budget 1024 bytes (set PAKMILL_MEMORY_BUDGET_MB)");
    }
    EXPECT_THROW(CheckMemoryBudget(-1), EMemoryBudgetError);  // an overflowed size
    EXPECT_THROW(CheckMemoryTotal(1025), EMemoryBudgetError);
    CheckMemoryTotal(1024);  // a total is compared, not charged
    EXPECT_EQ(holder.Held(), 0);
    CheckMemoryBudget(1024);  // the whole budget, alone, is fine
    // CheckOnly compares the size with the budget but keeps no charge, so its holder stays at 0.
    EXPECT_EQ(holder.Held(), mode == TMemoryWait::CheckOnly ? 0 : 1024);
  }
  EXPECT_EQ(account.Held(), 0);  // each holder released what it held as it ended
}

TEST(MemoryAccount, TheCurrentHolderIsTheInnermostOnItsThread) {
  TMemoryAccount outer(100);
  TMemoryAccount inner(10);
  const TMemoryHolder a(outer, TMemoryWait::Wait);
  // The free function charges the thread's current holder, here a, without being given it.
  CheckMemoryBudget(50);
  {
    const TMemoryHolder b(inner, TMemoryWait::Wait);
    EXPECT_EQ(CurrentMemoryBudget(), 10);
    // 50 would fit the outer account's 100, so the failure shows that only the inner budget of 10
    // is asked.
    EXPECT_THROW(CheckMemoryBudget(50), EMemoryBudgetError);
    CheckMemoryBudget(5);
    EXPECT_EQ(inner.Held(), 5);
  }
  EXPECT_EQ(inner.Held(), 0);
  EXPECT_EQ(CurrentMemoryBudget(), 100);
  EXPECT_EQ(outer.Held(), 50);
  // Another thread has no holder of its own: the default budget, nothing charged.
  std::async(std::launch::async, [] {
    EXPECT_EQ(CurrentMemoryBudget(), DefaultMemoryBudget());
    // More than the outer account's 100: this would throw if the new thread had taken over the
    // holder of the one that started it.
    CheckMemoryBudget(200);
  }).get();
  EXPECT_EQ(outer.Held(), 50);
}

TEST(MemoryAccount, AWorkerThatHoldsSomethingHandsBackInsteadOfWaiting) {
  TMemoryAccount account(1000);
  TMemoryHolder other(account, TMemoryWait::Wait);
  other.Charge(600);
  TMemoryHolder worker(account, TMemoryWait::HandBack);
  worker.Charge(300);
  // 600 + 300 + 200 is over 1000. Waiting while holding 300 could leave several workers each
  // waiting for what the others hold, so the charge throws and the caller can give back its share.
  EXPECT_THROW(worker.Charge(200), EMemoryShortage);
  EXPECT_EQ(account.Held(), 900);  // the refused charge took nothing
  other.Release();
  // Alone, an entry's charges may add up past the budget: no one else is there to wait for.
  worker.Charge(900);
  EXPECT_EQ(worker.Held(), 1200);
}

TEST(MemoryAccount, AWorkerThatHoldsNothingWaitsUntilItFits) {
  TMemoryAccount account(1000);
  TMemoryHolder other(account, TMemoryWait::Wait);
  // Leaves 200 free, so the worker's 500 cannot fit until this holder releases.
  other.Charge(800);
  std::atomic<bool> charged = false;
  std::thread worker([&] {
    TMemoryHolder holder(account, TMemoryWait::HandBack);
    holder.Charge(500);
    charged = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(charged);
  other.Release();
  worker.join();
  EXPECT_TRUE(charged);
  // The worker's holder ended with its thread, so its 500 are back once the join returns.
  EXPECT_EQ(account.Held(), 0);
}

TEST(MemoryAccount, TheLastResortWaitsForTheOthersThenGoesAheadEvenPastTheBudgetAlone) {
  TMemoryAccount account(1000);
  TMemoryHolder reader(account, TMemoryWait::Wait);
  // With the worker's 300 this fills the budget exactly, so whoever charges next has to wait.
  reader.Charge(700);
  std::promise<void> workerHolds;
  std::promise<void> workerMayRelease;
  std::thread worker([&] {
    TMemoryHolder holder(account, TMemoryWait::HandBack);
    holder.Charge(300);
    workerHolds.set_value();
    workerMayRelease.get_future().wait();
  });
  // Without this wait the reader could charge before the worker holds anything, and would go ahead
  // at once.
  workerHolds.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    // A worker that holds nothing does not start while the last resort waits.
    TMemoryHolder holder(account, TMemoryWait::HandBack);
    // One byte would fit once the worker has released, with 700 of 1000 held, so only the waiting
    // reader's priority keeps it out in that moment.
    holder.Charge(1);
    return account.Held();
  });
  // A thread of its own, because this one is blocked in the reader's charge until the worker lets
  // go.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    workerMayRelease.set_value();
  });
  reader.Charge(600);  // 1300 together: waits for the worker, then alone goes ahead
  EXPECT_EQ(reader.Held(), 1300);
  release.join();
  worker.join();
  // The reader alone now holds 1300, over the budget, so there is still no room for the single
  // byte.
  EXPECT_NE(second.wait_for(50ms), std::future_status::ready);
  reader.Release();
  // Everyone else has released, so the account holds just the byte charged there.
  EXPECT_EQ(second.get(), 1);
}

TEST(MemoryAccount, ManyThreadsNeverHoldMoreThanTheBudgetAndNeverDeadlock) {
  constexpr int64_t kBudget = 1000;
  TMemoryAccount account(kBudget);
  std::atomic<int> handedBack = 0;
  std::atomic<int> entries = 0;
  auto work = [&](TMemoryWait mode, unsigned seed) {
    std::mt19937 rng(seed);
    // One holder serves all 300 entries of a thread. Three charges of at most 333 make 999, so no
    // entry alone can pass the budget and the peak check below is strict.
    TMemoryHolder holder(account, mode);
    for (int i = 0; i < 300; ++i) {
      try {
        // An entry: up to three charges, together never above the budget.
        for (int c = 0; c < 3; ++c) holder.Charge(std::uniform_int_distribution<int64_t>(0, kBudget / 3)(rng));
        if (rng() % 4 == 0) std::this_thread::yield();
        ++entries;
      } catch (const EMemoryShortage&) {
        ++handedBack;
      }
      // Needed after a shortage too: the charges that succeeded before it are still held and would
      // otherwise count towards the next entry.
      holder.Release();
    }
  };
  // Runs the threads behind a future, so that the wait for them can have a time limit.
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 16; ++t) threads.emplace_back(work, TMemoryWait::HandBack, t);
    threads.emplace_back(work, TMemoryWait::Wait, 99);
    for (std::thread& t : threads) t.join();
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "deadlock";
  EXPECT_LE(account.Peak(), kBudget);
  EXPECT_EQ(account.Held(), 0);
  // Each entry ends either complete or handed back, and none is retried: 5100 in all.
  EXPECT_EQ(entries + handedBack, 17 * 300);
}

// ---- The buffer allowance ----

TEST(BufferAllowance, RefusesWhatDoesNotFitAndCountsWhatIsForced) {
  TBufferAllowance a(1000);
  EXPECT_TRUE(a.TryTake(600));
  EXPECT_FALSE(a.TryTake(401));  // refused: nothing taken
  EXPECT_EQ(a.Held(), 600);
  EXPECT_TRUE(a.TryTake(400));   // exactly full
  a.Take(500);                   // forced, past the limit
  EXPECT_EQ(a.Held(), 1500);
  EXPECT_FALSE(a.TryTake(1));
  // 1500 - 1000 leaves 500, so the next 500 fill the limit exactly; the peak keeps the forced
  // 1500.
  a.Give(1000);
  EXPECT_TRUE(a.TryTake(500));
  EXPECT_EQ(a.Held(), 1000);
  EXPECT_EQ(a.Peak(), 1500);
  // Nothing is free at this point, yet a request for zero bytes still succeeds.
  EXPECT_TRUE(a.TryTake(0));
}

TEST(BufferAllowance, ManyThreadsNeverTakeMoreThanTheLimit) {
  TBufferAllowance a(10000);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 12; ++t) {
    threads.emplace_back([&a, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        // Twelve threads may want up to 36000 together against a limit of 10000, so checking and
        // taking have to be one atomic step.
        const int64_t n = std::uniform_int_distribution<int64_t>(1, 3000)(rng);
        if (a.TryTake(n)) a.Give(n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(a.Peak(), 10000);
  EXPECT_EQ(a.Held(), 0);
}

TEST(BufferAllowance, IsAShareOfTheBudgetWithinBounds) {
  const struct {
    int64_t budget, allowance;
  } kCases[] = {{1, 32 * kMiB}, {512 * kMiB, 32 * kMiB}, {2048 * kMiB, 64 * kMiB}, {3072 * kMiB, 96 * kMiB},
                {4096 * kMiB, 96 * kMiB}, {65536 * kMiB, 96 * kMiB}};
  for (const auto& c : kCases) {
    EXPECT_EQ(DefaultBufferAllowance(c.budget), c.allowance) << c.budget;
    EXPECT_EQ(TMemoryAccount(c.budget).Buffers()->Limit(), c.allowance) << c.budget;
  }
  // An allowance given explicitly is used as it is, even below the 32 MiB floor of the default.
  EXPECT_EQ(TMemoryAccount(kMiB, 12345).Buffers()->Limit(), 12345);
}

TEST(BufferAllowance, TheCurrentOneIsTheRunsAndNoneOutsideARun) {
  EXPECT_EQ(CurrentBufferAllowance(), nullptr);
  TMemoryAccount account(64 * kMiB, 1000);
  {
    TMemoryHolder holder(account, TMemoryWait::CheckOnly);
    EXPECT_EQ(CurrentBufferAllowance(), account.Buffers());
    // Another thread of the run sees the same allowance once it holds the account.
    std::thread([&] {
      // The current holder belongs to a thread, so a new one sees no allowance until it makes its
      // own holder on the account.
      EXPECT_EQ(CurrentBufferAllowance(), nullptr);
      TMemoryHolder worker(account, TMemoryWait::HandBack);
      EXPECT_EQ(CurrentBufferAllowance(), account.Buffers());
    }).join();
  }
  EXPECT_EQ(CurrentBufferAllowance(), nullptr);
}

}  // namespace
}  // namespace pakmill::testing
