// The conversion driver: the command line, the run over every resource of the input archive,
// the naming rules, the console output and the exit status.
//
// A run works only with what its caller gives it (TRunContext): the registry the input is
// mounted in, the imaging state (its options set afresh at the start of every run) and the
// console everything is printed through. Two runs in one process do not see each other's
// options. What becomes of each entry is decided in entrystage.h, the way through all of them
// in pipeline.h.
//
// Thread safety: a run uses its context from several threads only through the pipeline, which
// keeps the registry on the reading thread and the console on the writing thread.
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "pakmill/entrystage.h"
#include "pakmill/runsettings.h"
#include "pakmill/zipwriter.h"
#include "sfs/sfs.h"

namespace pakmill {

// The entries of a run and where they go: what the conversion step is given.
struct TEntryBatch {
  const TRunSettings& settings;
  TSFSRegistry& registry;  // the input's; only the calling thread may use it
  TSFSFileList& list;      // the input's listing
  const std::string& volumeName;
  const std::vector<TEntryJob>& entries;  // in listing order
  TStream& out;                           // the archive, at the first entry's offset
  TConsole& console;                      // for the progress lines
  TImagingState& imaging;
  std::vector<TFileInfo>& files;  // receives one record per entry, in listing order
  const TPackOptions& packing;    // how entries are deflated, and the run's pack crew
};
// Converts and writes every entry of the batch in order, or throws at the first that fails.
using TConvertEntries = void (*)(const TEntryBatch& batch);

// What a run is given by its caller. Not owned; each must outlive the run.
struct TRunContext {
  TSFSRegistry& registry;  // the factories registered (SetUpRegistry); the input is mounted here
  TImagingState& imaging;  // its options are reset at the start of the run
  TConsole& console;
  // The conversion step; nullptr is the pipeline (pipeline.h), the program's own. Tests give
  // the plain one of reference.h to compare the pipeline with.
  TConvertEntries convertEntries = nullptr;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;

// Reads the arguments (without the program name) into `settings`. Returns an exit status when
// the run must end here (help, an unknown option, a third file name), after printing the text.
// "--aggressive" sets the PNG pre-filter option of `imaging` at once.
std::optional<int> ParseCommandLine(std::span<const std::string> args, TRunSettings& settings, TConsole& console,
                                    TImagingState& imaging);

// The whole run: usage check, imaging options, arguments (read into `settings`), mounting, the
// conversion loop, the central directory. Returns the exit status.
int RunPakmill(std::span<const std::string> args, const TRunContext& ctx, TRunSettings settings = {});

// The text a failure is reported with: its message, and "out of memory" for the allocator's.
std::string FailureMessage(const std::exception& e);

// The thread count of a run: `jobs`, or for 0 the number of CPUs the process may run on.
int EffectiveJobs(int jobs);

}  // namespace pakmill
