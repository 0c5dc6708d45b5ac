#include "pakmill/pipeline.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "pakmill/pipeline/board.h"
#include "pakmill/pipeline/onethread.h"
#include "pakmill/pipeline/prepare.h"
#include "pakmill/pipeline/reader.h"
#include "pakmill/pipeline/workers.h"
#include "pakmill/pipeline/writer.h"
#include "shared/membudget.h"

namespace pakmill {

// ---- TBufferConsole ----

void TBufferConsole::Add(bool err, std::string_view text) {
  if (!FPieces.empty() && FPieces.back().first == err) {
    FPieces.back().second.append(text);
  } else {
    FPieces.emplace_back(err, std::string(text));
  }
}

void TBufferConsole::ReplayTo(TConsole& target) const {
  for (const auto& [err, text] : FPieces) {
    if (err) {
      target.Err(text);
    } else {
      target.Out(text);
    }
  }
}

TPipelineConfig DefaultPipelineConfig(int threads, int64_t memoryBudget) {
  TPipelineConfig c;
  c.threads = threads;
  const int64_t share = std::clamp<int64_t>(memoryBudget / 64, int64_t{8} << 20, int64_t{64} << 20);
  c.budget = share;
  c.earlyBudget = share;
  c.waitMemory = share / 2;
  // One thread holds one entry at a time, and may hold more of it in memory.
  c.entryMemory = threads == 1 ? share / 2 : std::max<int64_t>(int64_t{4} << 20, share / 4);
  // Every entry between the reader and the writer holds a little whatever its size: enough of
  // them to keep every worker busy, not so many that tiny entries add up.
  c.entriesAhead = std::clamp<int64_t>(int64_t{64} * threads, 256, 4096);
  return c;
}

namespace {

// The run on several threads: the workers and the writer started, the caller the reading
// thread. False when not even one worker and the writer could be started (then nothing ran).
bool RunOnThreads(TPipelineBoard& board, TPipelineReader& reader, TPipelineWorkers& workers,
                  TPipelineWriter& writer) {
  std::thread writing;
  if (workers.Start(board.Config().threads)) {
    try {
      writing = std::thread([&writer] { writer.Run(); });
    } catch (const std::system_error&) {  // short of threads or memory: the caller does it all
    } catch (const std::bad_alloc&) {
    }
  }
  if (!writing.joinable()) {
    workers.End();
    return false;
  }
  reader.Run();
  writing.join();
  workers.End();
  if (const std::exception_ptr error = board.Error()) std::rethrow_exception(error);
  return true;
}

}  // namespace

void RunPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, const TEntrySource& source,
                 const TPipelineConfig& config, TStream& out, TConsole& console, const TImagingState& imaging,
                 std::vector<TFileInfo>& files) {
  TPipelineBoard board(jobs, source, config, settings.memoryBudget > 0 ? settings.memoryBudget : DefaultMemoryBudget());
  const TEntryPreparer preparer(settings, board.Config(), console.NameStyle());
  // The reading thread's memory holder is made here, on the thread that runs the pipeline.
  TPipelineReader reader(settings, board, source, preparer, out, console, imaging);
  TPipelineWriter writer(settings, board, out, console, files);
  if (config.threads > 1) {
    TPipelineWorkers workers(board, preparer, imaging);
    if (RunOnThreads(board, reader, workers, writer)) return;
  }
  RunOnOneThread(board, reader, writer);
}

}  // namespace pakmill
