// The conversion of every entry, in order: the one way through a run, on one thread or many.
//
//   reading thread (the caller)     workers (the pool, or the caller)        writer (a thread,
//   owns the registry and input     own an imaging state each; load,         or the caller)
//   ------------------------------  detect, convert and deflate an entry     owns the output and
//   locates entries in order (and   into memory or a temporary file; the     the console; writes
//   the largest ones first), within largest ready entry first                the entries in order
//   a read-ahead budget  ──────────▶ ─────────────────────────────────────▶ and replays each
//                                                                            entry's printing
//
// With one thread the caller is all three, one entry after the other: there is no second copy
// of the run. Byte identity between thread counts rests on three things: each worker deflates
// with the packer itself (same zlib calls, same decision to store), each worker's imaging state
// starts as the run's, and every entry prints into its own buffer, replayed in order. An entry
// that fails is reported in its turn: everything before it is written, its own line is left as
// a plain run leaves it, and nothing after it is written.
//
// Memory: entries located ahead of their turn are limited by a budget (their expected sizes);
// an entry's content or packed data beyond a limit goes to a temporary file; entries finished
// before their turn are held in memory up to a bound, and go to temporary files beyond it. The
// large allocations of the conversions (decoded images, frames, entries read whole) are charged
// to one account for the run (shared/membudget.h), so that together they stay within the memory
// budget: a worker whose charge does not fit beside the others' waits while it holds nothing,
// and otherwise hands its entry back to the reading thread, which waits until it fits.
//
// Each role has its own unit under pipeline/: board.h (the slots and their states, the queues,
// the budgets and the lock the roles meet on), reader.h, workers.h, prepare.h (what a worker
// does to one entry), writer.h, and onethread.h (the caller as all three). Each states which
// thread calls what and what it touches without the lock.
//
// Thread safety: RunPipeline is called on the thread that owns the registry, and returns when
// every thread it started has ended.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "pakmill/entrydata.h"
#include "pakmill/entrystage.h"
#include "pakmill/zipwriter.h"

namespace pakmill {

// Keeps what is printed, in order, to be replayed on another console.
class TBufferConsole final : public TConsole {
 public:
  void Out(std::string_view text) override { Add(false, text); }
  void Err(std::string_view text) override { Add(true, text); }
  // Names are shown as the console the output is replayed to shows them.
  TNameStyle NameStyle() const override { return FNameStyle; }
  void SetNameStyle(TNameStyle style) { FNameStyle = style; }
  void ReplayTo(TConsole& target) const;
  bool Empty() const { return FPieces.empty(); }

 private:
  void Add(bool err, std::string_view text);
  std::vector<std::pair<bool, std::string>> FPieces;  // (standard error?, text)
  TNameStyle FNameStyle = TNameStyle::Raw;
};

struct TPipelineJob {
  const TEntryJob& job;  // the caller's, which outlives the run
  int64_t sizeHint = 0;  // scheduling only
};

struct TPipelineConfig {
  int threads = 1;                             // workers; 1: everything on the calling thread
  int64_t budget = int64_t{64} << 20;          // entries located in order but not yet converted
  int64_t earlyBudget = int64_t{64} << 20;     // the largest entries, located ahead of their turn
  int64_t earlyMinSize = int64_t{1} << 20;     // smaller entries gain nothing from going first
  int64_t entryMemory = int64_t{16} << 20;     // an entry's content or packed data beyond this: a file
  int64_t waitMemory = int64_t{32} << 20;      // finished entries waiting for their turn beyond this: files
  int64_t entriesAhead = 1024;                 // entries located in order ahead of the writer, at most
  TPackOptions packing;                        // how entries are deflated
};

// The configuration of a run on `threads` threads, within a share of the memory budget.
TPipelineConfig DefaultPipelineConfig(int threads, int64_t memoryBudget);

// Converts every job, writes it to `out` and appends its record to `files`, in order. A
// failure is rethrown after the failing entry's output so far has been replayed on `console`.
// `imaging` is the state every worker starts from (a copy each).
void RunPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, const TEntrySource& source,
                 const TPipelineConfig& config, TStream& out, TConsole& console, const TImagingState& imaging,
                 std::vector<TFileInfo>& files);

}  // namespace pakmill
