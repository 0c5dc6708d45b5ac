// The writer: the output and the console, in listing order. It replays what each entry printed
// while it was prepared, writes the entry (its packed data, or its data stored), prints the end
// of its line, keeps its record and tells the run's observer; an entry whose content later
// entries share keeps its output here for them (in memory within the waiting bound, in a
// temporary file beyond), and each of those is written from it without being read again.
//
// Thread safety: one thread writes, the writer thread of a run on several, or the caller of a run
// on one; every method is that thread's, and so are the output, the console, the records and the
// outputs kept for members, which take no lock. The one exception: while the writer waits for an
// entry that the reading thread streams (TPipelineBoard::WaitForTurn), the output and the console
// are the reading thread's, until the board says the entry is Written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/pipeline/board.h"
#include "pakmill/runsettings.h"
#include "pakmill/zipwriter.h"
#include "shared/stream.h"

namespace pakmill {

class TPipelineWriter {
 public:
  TPipelineWriter(const TRunSettings& settings, TPipelineBoard& board, TStream& out, TConsole& console,
                  std::vector<TFileInfo>& files)
      : FSettings(settings), FBoard(board), FOut(out), FConsole(console), FFiles(files) {}
  TPipelineWriter(const TPipelineWriter&) = delete;
  TPipelineWriter& operator=(const TPipelineWriter&) = delete;

  // The writer thread of a run on several threads: every entry in its turn, until the end or a
  // failure, which goes to the board.
  void Run();

  // Member `i` made ready to write from its leader's kept output; false when none is kept (the
  // entry must then be done in full).
  bool TakeShared(size_t i);
  // Writes the prepared entry `i` (a kept failure is rethrown after its printing is replayed),
  // and keeps its output for its members.
  void WriteEntry(size_t i);
  // A written entry's record kept for the central directory, and the run's observer told.
  void Keep(const TEntryJob& job, TFileInfo record);

 private:
  // What is kept of an entry whose content later entries share, until the last of them.
  struct TSharedResult {
    std::string suffix;  // what detection appended to the name
    int64_t size = 0;
    bool deflated = false;
    uint32_t crc = 0;
    std::shared_ptr<TEntryData> output;
  };
  // After the leader `i` is written: its output kept for its members, when they can use it.
  void KeepShared(size_t i, TSlot& s);

  const TRunSettings& FSettings;
  TPipelineBoard& FBoard;
  TStream& FOut;
  TConsole& FConsole;
  std::vector<TFileInfo>& FFiles;
  std::map<size_t, TSharedResult> FShared;  // leaders' outputs kept for members
  int64_t FSharedMemory = 0;                // what FShared holds in memory
};

}  // namespace pakmill
