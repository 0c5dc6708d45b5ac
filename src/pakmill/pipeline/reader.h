// The reading thread: the only one that touches the registry (the thread that called
// RunPipeline). It locates the entries in order, within the read-ahead budget, the largest ones
// first within a budget of their own, and hands each to the workers through the board; it does
// itself the entries handed back to it, which it may hold more of than a worker (it waits for
// the memory budget where a worker gives up), and streams, in its turn, an entry that not even it
// can hold: from the archive through the converters to the output, as a plain run does.
//
// Thread safety: every method is the reading thread's, and so are the imaging state and the
// memory holder here (made on that thread, the account's last resort: TMemoryWait::Wait). The
// output and the console are the writer's; Stream writes to them while the writer waits for that
// entry (see writer.h), or in a run on one thread, where the caller is both.
#pragma once

#include <cstddef>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "pakmill/entrydata.h"
#include "pakmill/pipeline/board.h"
#include "pakmill/pipeline/prepare.h"
#include "pakmill/runsettings.h"
#include "pakmill/zipwriter.h"
#include "shared/membudget.h"
#include "shared/stream.h"

namespace pakmill {

class TPipelineReader {
 public:
  TPipelineReader(const TRunSettings& settings, TPipelineBoard& board, const TEntrySource& source,
                  const TEntryPreparer& preparer, TStream& out, TConsole& console, const TImagingState& imaging)
      : FSettings(settings),
        FBoard(board),
        FSource(source),
        FPreparer(preparer),
        FOut(out),
        FConsole(console),
        FImaging(imaging),
        FMemory(board.Memory(), TMemoryWait::Wait) {}
  TPipelineReader(const TPipelineReader&) = delete;
  TPipelineReader& operator=(const TPipelineReader&) = delete;

  // The reading thread of a run on several threads: locates every entry and serves the hand-backs
  // and streams until everything is written or the run stops. A failure (no memory, the input
  // cannot be read) goes to the board, with what this thread held given back first: a worker may
  // be waiting for it.
  void Run();

  // Locates entry `i` into its slot and prepares it here.
  TPrepared PrepareHere(size_t i);
  // The plain way, for an entry that cannot be held: streamed from the archive to the output.
  TFileInfo Stream(const TEntryJob& job);

 private:
  void ReadAll();
  // The largest entries go first, so that the longest jobs do not start last; each is still
  // written in its turn.
  void ReadEarly();
  void ServeUntilWritten();
  // An entry handed back by a worker, or one to be streamed now that its turn has come.
  void Serve(const TReaderStep& step);

  const TRunSettings& FSettings;
  TPipelineBoard& FBoard;
  const TEntrySource& FSource;
  const TEntryPreparer& FPreparer;
  TStream& FOut;
  TConsole& FConsole;
  TImagingState FImaging;  // for the entries this thread does itself
  TMemoryHolder FMemory;
};

}  // namespace pakmill
