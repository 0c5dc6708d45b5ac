// The work of the workers on one entry, which the reading thread does too for the entries given
// back to it, and the one-thread run for every entry: loading, detection, conversion and deflate,
// into memory or a temporary file, with everything the entry prints kept in its slot's console.
// What the ZIP writer does with that waits for the writer.
//
// Thread safety: Prepare may be called on any number of threads at once, each on a slot it owns
// and with an imaging state of its own; the preparer itself is not changed by it.
#pragma once

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "pakmill/pipeline.h"
#include "pakmill/pipeline/board.h"
#include "pakmill/runsettings.h"

namespace pakmill {

// What Prepare did with an entry.
enum class TPrepared { Done, TooLarge };

class TEntryPreparer {
 public:
  // `names`: how the console that the entries' output is replayed to shows names.
  TEntryPreparer(const TRunSettings& settings, const TPipelineConfig& config, TNameStyle names)
      : FSettings(settings), FConfig(config), FNames(names) {}

  // Prepares the entry located into `s.load`. A failure is kept in `s.error` for the writer to
  // report; an entry that does not fit in memory (or its temporary file) comes back TooLarge,
  // with nothing printed and nothing kept.
  TPrepared Prepare(TSlot& s, const TEntryJob& job, TImagingState& imaging) const;

 private:
  void PrepareOrThrow(TSlot& s, const TEntryJob& job, TImagingState& imaging) const;

  const TRunSettings& FSettings;
  const TPipelineConfig& FConfig;
  const TNameStyle FNames;
};

}  // namespace pakmill
