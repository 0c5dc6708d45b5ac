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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pakmill;
  fuzz::FuzzInit();
  // A registry and an imaging state of its own for each input, as a run has: nothing one input
  // leaves behind reaches the next.
  TSFSRegistry registry;
  SetUpRegistry(registry);
  registry.Settings().sfsDiskEnabled = false;
  TImagingState imaging;
  imaging.SetOption(ImagingPNGCompressLevel, 1);  // speed: level 9 is the same code, slower
  imaging.SetOption(ImagingPNGLoadAnimated, 1);
  imaging.SetOption(ImagingGifLoadAnimated, 1);
  imaging.SetOption(ImagingPNGPreFilter, 6);

  TRunSettings settings;
  settings.optConvertAnimTextures = settings.optConvertTgaBmp = settings.optRecompress = true;
  settings.optAggressivePng = settings.optLoCaseNames = true;

  const std::string volume = "fuzz-input.wad";
  std::unique_ptr<TStream> st = std::make_unique<TSFSMemoryStreamRO>(data, static_cast<int32_t>(size));
  if (!registry.AddSubDataFile(volume, st, false)) return 0;
  auto list = registry.FileList(volume);
  if (!list) return 0;
  TStringConsole console;
  TMemoryStream out;
  std::vector<TFileInfo> files;
  try {
    for (int32_t i = 0; i < list->Count() && i < 256; ++i) {
      const TSFSFileInfo* f = list->File(i);
      if (f == nullptr || f->Name().empty()) continue;
      const TEntryJob job{i, list->Count(), volume, f->Path(), f->Name(), f->Utf8Name()};
      files.push_back(
          ConvertEntry(settings, job, registry.OpenListedEntry(volume, job.path, job.name), out, console, imaging));
    }
    WriteCentralDir(out, files);
  } catch (const EPakmillError&) {
  }
  return 0;
}
