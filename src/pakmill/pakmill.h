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

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "sfs/sfs.h"

namespace pakmill {

struct TFileInfo;

// What a front end learns of a run besides what it prints, to show it in its own way (a
// progress bar, a table of entries): told on the thread that writes the archive, in entry order,
// as each entry is written. Not told of a run that lists ("--list").
class TRunObserver {
 public:
  virtual ~TRunObserver() = default;
  // The input is mounted: `listed` entries in its listing ("[i/n]"), `entries` of them to write.
  virtual void Started(int64_t listed, int64_t entries) = 0;
  // An entry is written: its 0-based listing index and its record.
  virtual void EntryWritten(int64_t index, const TFileInfo& record) = 0;
};

struct TRunSettings {
  bool optConvertATX = false;     // "--apng": nested archives go to the animated-texture converter
  bool optConvertTGA = false;     // "--tga": .tga and .bmp entries go to the PNG recompressor
  bool optLoCaseNames = false;    // "--locase" on, "--nocase" off
  bool optAggressivePng = false;  // "--aggressive": adaptive PNG filtering
  bool optRecompress = false;     // "--recompress": every entry goes to the PNG recompressor
  bool noMoreOpts = false;        // "--": every later argument is a file name
  bool optList = false;           // "--list": print what would be written, write nothing
  bool optVerify = false;         // "--verify": read the archive back before it takes its name
  bool optQuiet = false;          // "--quiet", "-q": no progress lines and no count line
  bool optStats = false;          // "--stats": the totals after the count line
  int jobs = 0;                   // "--jobs=N", "-jN": threads converting entries; 0 = one per online CPU
  std::string infname;
  std::string outfname;
  // Not on the command line; set by tests before the arguments are read.
  bool byNameOnly = false;     // every entry opened by its virtual name, on one thread: the reference
  int64_t pipelineBudget = 0;  // the pipeline's memory bounds (a quarter of it per entry); 0 = the defaults
  // Not on the command line; set by a front end. Not owned.
  TRunObserver* observer = nullptr;
};

// What a run is given by its caller. Not owned; each must outlive the run.
struct TRunContext {
  TSFSRegistry& registry;  // the factories registered (InitSubsystems); the input is mounted here
  TImagingState& imaging;  // its options are reset at the start of the run
  TConsole& console;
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

// The thread count of a run: `jobs`, or the number of online CPUs for 0.
int EffectiveJobs(int jobs);

}  // namespace pakmill
