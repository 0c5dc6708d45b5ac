// The memory budget: what the conversions of a run may hold at once in allocations whose size
// comes from the input (an entry read whole, a decoded image, a set of animation frames). Sizes
// from a damaged or hostile header meet a clear error, not the operating system's out-of-memory
// killer, and several workers each holding a large image do not add up past the budget.
//
// A run owns one TMemoryAccount; each thread that converts entries for it holds a TMemoryHolder
// on that account, which makes it the thread's current holder. CheckMemoryBudget, called just
// before such an allocation deep in the readers and the imaging code, charges the current holder;
// the charges stay until the holder is released, at the end of the entry. What the holder does
// when a charge does not fit beside the others' depends on its role (TMemoryWait).
//
// Beside the budget, an account keeps a smaller allowance for the run's buffers that have
// somewhere else to go (TBufferAllowance): entry data held in memory, which goes to a temporary
// file when the allowance is taken, and chunks for the pack crew, which the entry's own thread
// packs instead. It bounds what the buffers of all threads hold together, whatever the input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pakmill {

inline constexpr char kMemoryBudgetVariable[] = "PAKMILL_MEMORY_BUDGET_MB";

// The budget when the setting is absent: a quarter of the physical memory, from 512 MiB up to
// 4 GiB (4 GiB when the system does not say).
int64_t DefaultMemoryBudget();

// The budget in bytes for the setting's text (`setting` as read from PAKMILL_MEMORY_BUDGET_MB;
// nothing or empty: the default). Throws EPakmillError for anything but a whole number of
// mebibytes from 1 up, written in decimal digits only, so that a mistyped setting is not taken
// silently. Figures too large for 64 bits of bytes are capped.
int64_t ParseMemoryBudget(const std::optional<std::string>& setting);

// What the buffers of a run that could go elsewhere (a temporary file, the packing thread
// itself) may hold in memory together. A taker that is refused takes the other way; what is
// forced (the part of an entry every run keeps in memory) is counted all the same, so that the
// others are refused sooner. Thread safety: every member may be called from any thread; the
// allowance lives as long as the last buffer that holds a share of it (std::shared_ptr).
class TBufferAllowance {
 public:
  explicit TBufferAllowance(int64_t limit) : FLimit(limit) {}
  TBufferAllowance(const TBufferAllowance&) = delete;
  TBufferAllowance& operator=(const TBufferAllowance&) = delete;

  int64_t Limit() const { return FLimit; }
  // Takes `bytes` when they fit beside what is held; false, with nothing taken, otherwise.
  bool TryTake(int64_t bytes);
  // Takes `bytes` whether they fit or not.
  void Take(int64_t bytes);
  void Give(int64_t bytes);
  int64_t Held() const { return FHeld.load(); }
  int64_t Peak() const { return FPeak.load(); }

 private:
  void NotePeak(int64_t held);
  const int64_t FLimit;
  std::atomic<int64_t> FHeld{0};
  std::atomic<int64_t> FPeak{0};
};

// The buffer allowance of a run with the memory budget `budget`: a 32nd of it, from 32 MiB up to
// 96 MiB. Buffers beyond it cost time (a temporary file, less packing in parallel), not bytes.
int64_t DefaultBufferAllowance(int64_t budget);

// The run-wide account. Thread safety: every member may be called from any thread.
class TMemoryAccount {
 public:
  // `buffers`: the buffer allowance; negative: DefaultBufferAllowance(budget).
  explicit TMemoryAccount(int64_t budget, int64_t buffers = -1);
  TMemoryAccount(const TMemoryAccount&) = delete;
  TMemoryAccount& operator=(const TMemoryAccount&) = delete;

  int64_t Budget() const { return FBudget; }
  int64_t Held() const;  // by all holders together
  int64_t Peak() const;  // the most they held at once
  const std::shared_ptr<TBufferAllowance>& Buffers() const { return FBuffers; }

 private:
  friend class TMemoryHolder;
  int64_t FBudget;
  std::shared_ptr<TBufferAllowance> FBuffers;
  mutable std::mutex FMutex;
  std::condition_variable FReleased;
  int64_t FHeld = 0;
  int64_t FPeak = 0;
  int FLastResortWaiting = 0;  // Wait holders that hold something and wait for the rest
};

// What a holder does with a charge that fits in the budget but not beside what the others hold.
enum class TMemoryWait {
  // A worker: while it holds nothing it waits for the others to release; once it holds
  // something it throws EMemoryShortage instead (the caller hands the entry to the reading
  // thread), so that no two holders ever wait for each other.
  HandBack,
  // The reading thread, the last resort for entries given back: it waits, holding what it
  // holds, until the charge fits or no one else holds anything; meanwhile no worker takes more.
  // At most one holder of an account may wait so.
  Wait,
  // A thread that only checks sizes against the budget and holds nothing (the writer).
  CheckOnly,
};

// A charge that must wait for an entry that holds something: its entry goes back to the reading
// thread. It is an allocation failure, so that every path that lets the allocator's own failure
// through hands the entry back unchanged.
class EMemoryShortage final : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory budget in use by other entries"; }
};

// One thread's charges on an account. Thread safety: made, used and destroyed on one thread;
// while it lives it is that thread's current holder (the one before it is restored after).
class TMemoryHolder {
 public:
  TMemoryHolder(TMemoryAccount& account, TMemoryWait mode);
  ~TMemoryHolder();
  TMemoryHolder(const TMemoryHolder&) = delete;
  TMemoryHolder& operator=(const TMemoryHolder&) = delete;

  // Throws EMemoryBudgetError for a negative size (an overflowed one) or one above the whole
  // budget; otherwise charges `bytes`, waiting or throwing EMemoryShortage as the mode says. A
  // holder alone may pass the budget with the sum of its charges (what an entry holds is
  // counted until its end, though some of it is freed earlier); the others then wait.
  void Charge(int64_t bytes);
  void Release();  // everything charged so far (the entry is done)
  int64_t Held() const { return FHeld; }
  int64_t Budget() const { return FAccount.Budget(); }
  const std::shared_ptr<TBufferAllowance>& Buffers() const { return FAccount.Buffers(); }

 private:
  TMemoryAccount& FAccount;
  TMemoryWait FMode;
  int64_t FHeld = 0;
  TMemoryHolder* FPrevious;
};

// The budget the calling thread's allocations are held to: its current holder's, or the
// default outside any run.
int64_t CurrentMemoryBudget();

// The buffer allowance of the calling thread's current holder's account; nullptr outside any run
// (no bound).
std::shared_ptr<TBufferAllowance> CurrentBufferAllowance();

// Called before an allocation of `bytes` whose size comes from the input: charges the calling
// thread's current holder; outside any run, only compares with the default budget. Throws
// EMemoryBudgetError when `bytes` is negative or above the budget.
void CheckMemoryBudget(int64_t bytes);

// Compares a total that the caller is about to allocate piece by piece (each piece charged
// where it is allocated) with the budget, charging nothing; throws like CheckMemoryBudget.
void CheckMemoryTotal(int64_t bytes);

}  // namespace pakmill
