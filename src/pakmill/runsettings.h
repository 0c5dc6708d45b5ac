// The settings of one run: what the command line asked for, and the names it gave.
//
// Thread safety: a plain record, filled before the run starts and only read during it, from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pakmill/zpack.h"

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
  bool optConvertAnimTextures = false;  // "--apng": nested archives go to the animated-texture converter
  bool optConvertTgaBmp = false;        // "--tga": .tga and .bmp entries go to the PNG recompressor
  bool optLoCaseNames = false;          // "--locase" on, "--nocase" off
  bool optAggressivePng = false;        // "--aggressive": adaptive PNG filtering
  bool optRecompress = false;           // "--recompress": every entry goes to the PNG recompressor
  bool noMoreOpts = false;              // "--": every later argument is a file name
  bool optList = false;                 // "--list": print what would be written, write nothing
  bool optVerify = false;               // "--verify": read the archive back before it takes its name
  bool optQuiet = false;                // "--quiet", "-q": no progress lines and no count line
  bool optStats = false;                // "--stats": the totals after the count line
  bool optUtf8Names = false;            // "--utf8-names": names written in UTF-8 (flag bit 11), not Windows-1251
  int jobs = 0;  // "--jobs=N", "-jN": threads converting entries; 0 = one per usable CPU
  TPackMode packMode = TPackMode::Reference;  // "--fast", "--best": other deflaters than zlib's level 9
  std::string infname;
  std::string outfname;
  // Not on the command line; set by tests before the arguments are read.
  int64_t pipelineBudget = 0;  // the pipeline's memory bounds (a quarter of it per entry, an entry ahead per KiB); 0 = the defaults
  // PAKMILL_MEMORY_BUDGET_MB as the program read it at its start; nothing: not set. The run
  // checks it before anything is written and turns it into memoryBudget.
  std::optional<std::string> memoryBudgetSetting;
  int64_t memoryBudget = 0;  // bytes the conversions may hold at once; 0 = the default
  // Not on the command line; set by a front end. Not owned.
  TRunObserver* observer = nullptr;
};

}  // namespace pakmill
