// The parallel conversion: entries are read (and inflated) once, in order, on the thread that
// owns the input archive; a pool of workers detects, converts and deflates them into memory,
// largest first; one writer appends the finished entries to the output in listing order and
// replays each entry's console output as the sequential run would have printed it.
//
// Byte identity with the sequential run rests on three things: each worker deflates with the
// packer itself (same zlib calls, same abandon decision), each worker has its own imaging state
// set up like the run's, and every entry prints into its own buffer, replayed by the writer.
// Anything unusual about an entry (it cannot be read the fast way) stops the pipeline there: the
// writer finishes everything before it, and the caller runs that entry the ordinary way.
//
// Memory: the bytes of entries read but not yet written are bounded by a budget. The largest
// entries are read first, from a share of their own, so that the longest jobs start at once; an
// entry larger than the budget waits until everything before it is written and is then
// streamed by the writer alone.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "pakmill/entrydata.h"
#include "pakmill/pakmill.h"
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
  TEntryJob job;
  int64_t sizeHint = 0;  // scheduling only
};

struct TPipelineConfig {
  int threads = 1;                          // workers
  int64_t budget = int64_t{256} << 20;      // entries in order, read but not yet written
  int64_t earlyBudget = int64_t{256} << 20; // the largest entries, read ahead of their turn
  int64_t earlyMinSize = int64_t{1} << 20;  // smaller entries gain nothing from going first
};

// The default budget: a share of the memory budget, within sensible bounds.
TPipelineConfig DefaultPipelineConfig(int threads);

// Converts jobs[from...] and appends their records to `files`. Returns the index of the first
// job that must go the ordinary way (everything before it is written), or jobs.size(). A failure
// is rethrown after the failing entry's output so far has been replayed on `console`.
// `imaging` is the state every worker starts from (a copy each).
size_t RunPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, size_t from,
                   const TEntryReader& reader, const TPipelineConfig& config, TStream& out, TConsole& console,
                   const TImagingState& imaging, std::vector<TFileInfo>& files);

}  // namespace pakmill
