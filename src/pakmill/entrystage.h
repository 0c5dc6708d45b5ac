// What becomes of one entry between reading and writing, in one place for the run, its
// pipeline and "--list": the name detected by content, the converter that applies, the final
// name (lower-cased on request), and the progress line around it.
//
// Thread safety: every function works only on what it is given; workers call them at once on
// entries, consoles and imaging states of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imaging/imaging.h"
#include "pakmill/console.h"
#include "pakmill/runsettings.h"
#include "pakmill/zipwriter.h"
#include "sfs/sfs.h"
#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

// One listed entry, as the run hands it over.
struct TEntryJob {
  int64_t index = 0;  // 0-based listing index
  int64_t count = 0;  // the listing's count
  std::string_view volumeName;  // the run's, which outlives its jobs
  std::string path;
  std::string name;
  std::string utf8Name;  // path and name in UTF-8 when Windows-1251 cannot hold them (TSFSFileInfo)
};

// A failure of one entry, naming it: "PICS/broken.txt: data error".
class EEntryError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// To be called in a catch block of an entry's work: rethrows the exception in flight as an
// EEntryError naming the entry, unless its message names its file already (a system error on
// the output or a temporary file) or it is about the archive as a whole (a ZIP limit).
[[noreturn]] void RethrowForEntry(const TEntryJob& job);

// How the run writes names into the archive ("--utf8-names").
inline TZipNames NameForm(const TRunSettings& settings) {
  return settings.optUtf8Names ? TZipNames::Utf8 : TZipNames::Cp1251;
}

// The start of an entry's progress line, printed before its converters run:
// "\r[i/n]: " + path + the detected name + "  " + size + " ... " + ESC "[K", the name shown in
// `style`, the console's.
std::string ProgressHead(const TEntryJob& job, std::string_view workingName, int64_t size, TNameStyle style);
// The end of the line once the entry is written: its packed size, " DONE" and a line break.
std::string ProgressDone(const TFileInfo& record);

// What an entry becomes before the ZIP writer takes it.
struct TConvertedEntry {
  std::string finalName;
  std::string unicodeName;          // for the Unicode Path field, when finalName lost characters (TFileInfo)
  std::unique_ptr<TStream> stream;  // the entry's data, or a converter's result
  int64_t size = 0;                 // the entry's size, as the progress head shows it
  const char* mark = nullptr;       // "APNG" or "PNG" when a converter replaced the data
  std::string detectedName;         // the name with the extension detection gave it
  bool convertersTried = false;     // a converter read the data (ConverterTried)
};

// True when a converter is offered an entry of this detected name under `settings`.
bool ConverterTried(const TRunSettings& settings, std::string_view detectedName);

// Detection, the converters and the naming rules on an entry's data `st` (at position 0).
// `block`: the same data in memory, when it is (detection then reads it there). With
// `progress`, the progress head, the converters' own messages and the mark are printed there;
// without, nothing is printed.
TConvertedEntry ConvertStage(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st,
                             TConsole* progress, TImagingState& imaging,
                             std::optional<std::span<const uint8_t>> block = std::nullopt);

// What ConvertStage prints and names for an entry no converter is offered, when its detected
// name and size are known already (the entry shares its content with one done before): the
// progress head and the naming, without reading the data. `stream` stays empty.
TConvertedEntry NamingStage(const TRunSettings& settings, const TEntryJob& job, std::string_view detectedName,
                            int64_t size, TConsole& progress);

// The line "--list" prints for one entry: the name it would be written under (shown in `style`),
// its size and what the conversion options would do to it ("APNG", "PNG" or "-"), separated by
// tabs, and a fourth field "collision" when `sharedName` (several entries are written under that
// name). The converters are tried for real; their messages are not printed.
std::string ListLine(const TConvertedEntry& entry, TNameStyle style, bool sharedName);

// The plain way through one entry whose data `st` streams: converted and written to `out` with
// its progress line, holding no more of it than the converters need. Throws EEntryError (or a
// system or ZIP limit error) on any failure, with the line left unfinished. `packing` chooses
// the deflater.
TFileInfo ConvertEntry(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st, TStream& out,
                       TConsole& console, TImagingState& imaging, const TPackOptions& packing = {});

}  // namespace pakmill
