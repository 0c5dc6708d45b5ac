// The workers: a pool of threads that take the largest ready entry from the board, prepare it
// (load, detect, convert, deflate: prepare.h) with an imaging state of their own that starts as
// the run's, and hand it to the writer; an entry finished ahead of its turn beyond what may wait
// in memory waits in a temporary file. A worker that cannot hold an entry within the memory
// budget hands it back to the reading thread.
//
// Thread safety: Start and End are called by the thread that runs the pipeline, End once every
// role that may wait for a worker is done or stopped; the threads themselves reach the rest of
// the run only through the board, the preparer (which they share, unchanged) and the slot each
// has taken.
#pragma once

#include <thread>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/pipeline/board.h"
#include "pakmill/pipeline/prepare.h"

namespace pakmill {

class TPipelineWorkers {
 public:
  TPipelineWorkers(TPipelineBoard& board, const TEntryPreparer& preparer, const TImagingState& imaging)
      : FBoard(board), FPreparer(preparer), FImaging(imaging) {}
  ~TPipelineWorkers() { End(); }
  TPipelineWorkers(const TPipelineWorkers&) = delete;
  TPipelineWorkers& operator=(const TPipelineWorkers&) = delete;

  // Starts up to `count` workers, as many as can be had; false when not even one could be.
  bool Start(int count);
  // Stops the board (every role at its next wait) and waits until the workers have ended.
  void End();

 private:
  void Work();
  // An entry finished ahead of its turn, beyond what may wait in memory, waits in a file.
  void WaitInFileIfNeeded(size_t i);

  TPipelineBoard& FBoard;
  const TEntryPreparer& FPreparer;
  const TImagingState& FImaging;  // what each worker's own state starts as
  std::vector<std::thread> FThreads;
};

}  // namespace pakmill
