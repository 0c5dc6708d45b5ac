// The whole conversion of one archive held in memory, with every option on, into a scratch
// output: detection, both converters, the ZIP writer and the central directory, entry by entry as
// the run does them.
#include <memory>
#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/entrystage.h"
#include "pakmill/pakmill.h"
#include "pakmill/startup.h"
#include "pakmill/zipwriter.h"
#include "sfs/sfs.h"
#include "shared/errors.h"
#include "support.h"

namespace {
pakmill::TImagingState& Imaging() {
  static pakmill::TImagingState state;
  return state;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pakmill;
  fuzz::FuzzInit();
  static const bool initialised = [] {
    InitSubsystems(sfsRegistry());
    sfsRegistry().Settings().sfsDiskEnabled = false;
    TImagingState& s = Imaging();
    s.SetOption(ImagingPNGCompressLevel, 1);  // speed: level 9 is the same code, slower
    s.SetOption(ImagingPNGLoadAnimated, 1);
    s.SetOption(ImagingGifLoadAnimated, 1);
    s.SetOption(ImagingPNGPreFilter, 6);
    return true;
  }();
  (void)initialised;
  static int serial = 0;

  TRunSettings settings;
  settings.optConvertATX = settings.optConvertTGA = settings.optRecompress = true;
  settings.optAggressivePng = settings.optLoCaseNames = true;

  // A fresh name per input, so no input ever finds the volume of an earlier one.
  const std::string volume = "fuzz-input-" + std::to_string(serial++) + ".wad";
  std::unique_ptr<TStream> st = std::make_unique<TSFSMemoryStreamRO>(data, static_cast<int32_t>(size));
  if (!sfsAddSubDataFile(volume, st, false)) return 0;
  auto list = sfsFileList(volume);
  if (!list) return 0;
  TStringConsole console;
  TMemoryStream out;
  std::vector<TFileInfo> files;
  try {
    for (int32_t i = 0; i < list->Count() && i < 256; ++i) {
      const TSFSFileInfo* f = list->Files(i);
      if (f == nullptr || f->Name().empty()) continue;
      const TEntryJob job{i, list->Count(), volume, f->Path(), f->Name(), f->Utf8Name()};
      files.push_back(ConvertEntry(settings, job, sfsRegistry().OpenListedEntry(volume, job.path, job.name), out,
                                   console, Imaging()));
    }
    WriteCentralDir(out, files);
  } catch (const EPakmillError&) {
  }
  return 0;
}
