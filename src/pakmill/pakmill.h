// The conversion driver: the command line, the run over every resource of the input archive,
// the naming rules, the console output and the exit status.
//
// A run works only with what its caller gives it (TRunContext): the registry the input is
// mounted in, the imaging state (its options set afresh at the start of every run) and the
// console everything is printed through. Two runs in one process do not see each other's
// options. The per-entry work is one function that takes the console, so a pipeline can buffer
// an entry's output and replay it.
//
// Thread safety: a run uses its context from several threads only through the pipeline, which
// keeps the registry on the reading thread and the console on the writing thread.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "pakmill/zipwriter.h"
#include "sfs/sfs.h"
#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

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
  int64_t pipelineBudget = 0;  // bytes of read entries waiting for their turn; 0 = the default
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

// One listed entry, as the loop hands it over.
struct TEntryJob {
  int64_t index = 0;  // 0-based listing index
  int64_t count = 0;  // the listing's count
  std::string volumeName;
  std::string path;
  std::string name;
  std::string utf8Name;  // path and name in UTF-8 when Windows-1251 cannot hold them (TSFSFileInfo)
};

// A failure of one entry, naming it: "PICS/broken.txt: data error".
class EEntryError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// The text a failure is reported with: its message, and "out of memory" for the allocator's.
std::string FailureMessage(const std::exception& e);

// To be called in a catch block of an entry's work: rethrows the exception in flight as an
// EEntryError naming the entry, unless its message names its file already (a system error on
// the output or a temporary file) or it is about the archive as a whole (a ZIP limit).
[[noreturn]] void RethrowForEntry(const TEntryJob& job);

// Opens an entry by its full virtual name (the throwing form, so a failure reaches the user with
// its reason); an entry whose own name holds "::" is opened in the input volume directly, and so
// is an entry that the registry cannot open, so that the entry's own fault (damaged data, a
// read error) is reported rather than "file not found".
std::unique_ptr<TStream> OpenEntry(TSFSRegistry& registry, const TEntryJob& job);

// The line "--list" prints for one entry, whose data `st` gives: the name it would be written
// under, its size and what the conversion options would do to it ("APNG", "PNG" or "-"),
// separated by tabs. The converters are tried for real; their messages are not printed.
std::string ListEntry(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st,
                      TImagingState& imaging);

// Opens, names, converts and writes one entry, printing its progress line. Throws on any
// failure, with the line left unfinished.
TFileInfo ConvertEntry(const TRunSettings& settings, TSFSRegistry& registry, const TEntryJob& job, TStream& out,
                       TConsole& console, TImagingState& imaging);

// What an entry becomes before the ZIP writer takes it: its final name and its data.
struct TConvertedEntry {
  bool converted = false;  // a converter replaced the data
  std::string finalName;
  std::string unicodeName;  // for the Unicode Path field, when finalName lost characters (TFileInfo)
  std::unique_ptr<TStream> stream;
};

// The part of ConvertEntry between opening and writing, on an entry stream the caller opened:
// detection, the progress head, the converters (with their marks) and the naming rules.
TConvertedEntry ConvertStage(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st,
                             TConsole& console, TImagingState& imaging);

// The thread count of a run: `jobs`, or the number of online CPUs for 0.
int EffectiveJobs(int jobs);

}  // namespace pakmill
