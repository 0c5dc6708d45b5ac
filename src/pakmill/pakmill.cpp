#include "pakmill/pakmill.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>

#include "pakmill/entrydata.h"
#include "pakmill/entrystage.h"
#include "pakmill/extension.h"
#include "pakmill/outfile.h"
#include "pakmill/pipeline.h"
#include "pakmill/verify.h"
#include "sfs/sfs.h"
#include "shared/utils.h"

namespace pakmill {

namespace {

constexpr const char kUsage[] = "usage: pakmill file.wad";
constexpr const char kHelp[] =
    "usage: pakmill [options] file.wad\n"
    "options:\n"
    "  --apng    convert animated textures to APNG format\n"
    "  --tga     convert Targa images to PNG format\n";
constexpr const char kTooManyArgs[] = "FATAL: too many arguments!";
constexpr const char kBadInput[] = "wtf?!";
constexpr const char kCannotMount[] = "shit!";
// More threads than this gain nothing and cost memory.
constexpr int kMaxJobs = 1024;

// The N of "--jobs=N" and "-jN": decimal digits only, 1 to kMaxJobs; anything else is no option.
std::optional<int> ParseJobs(std::string_view digits) {
  int n = 0;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > kMaxJobs) return std::nullopt;
  return n;
}

std::string Quoted(std::string_view s) {
  std::string r(1, '"');
  r.append(s);
  r.push_back('"');
  return r;
}

// True when both names exist and are the same file (same device and inode), which also catches
// links and differently spelled paths.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::optional<int> ParseCommandLine(std::span<const std::string> args, TRunSettings& settings, TConsole& console,
                                    TImagingState& imaging) {
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    if (settings.noMoreOpts || arg[0] != '-') {
      if (settings.infname.empty()) {
        settings.infname = arg;
      } else if (settings.outfname.empty()) {
        settings.outfname = arg;
      } else {
        console.OutLine(kTooManyArgs);
        return kExitFailure;
      }
      continue;
    }
    if (arg == "--apng") {
      settings.optConvertATX = true;
    } else if (arg == "--tga") {
      settings.optConvertTGA = true;
    } else if (arg == "--locase") {
      settings.optLoCaseNames = true;
    } else if (arg == "--nocase") {
      settings.optLoCaseNames = false;
    } else if (arg == "--aggressive") {
      settings.optAggressivePng = true;
      imaging.SetOption(ImagingPNGPreFilter, 6);
    } else if (arg == "--recompress") {
      settings.optRecompress = true;
    } else if (arg == "--help" || arg == "-h") {
      console.Out(kHelp);
      return kExitFailure;
    } else if (arg == "--") {
      settings.noMoreOpts = true;
    } else if (arg == "--list") {
      settings.optList = true;
    } else if (arg == "--verify") {
      settings.optVerify = true;
    } else if (arg == "--version") {
      console.OutLine(std::string("pakmill ") + PAKMILL_VERSION);
      return kExitOk;
    } else if (const std::optional<int> jobs = arg.starts_with("--jobs=") ? ParseJobs(std::string_view(arg).substr(7))
                                               : arg.starts_with("-j")    ? ParseJobs(std::string_view(arg).substr(2))
                                                                          : std::nullopt) {
      settings.jobs = *jobs;
    } else {
      console.OutLine("unknown option: " + Quoted(arg));
      return kExitFailure;
    }
  }
  return std::nullopt;
}

int EffectiveJobs(int jobs) {
  if (jobs > 0) return jobs;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp<long>(online, 1, kMaxJobs));
}

namespace {

// The listed entries the run handles, in listing order: those with an empty name are skipped
// (they still count in every entry's "[i/n]").
std::vector<TEntryJob> NamedEntries(TSFSFileList& list, const std::string& volumeName) {
  std::vector<TEntryJob> jobs;
  const int32_t count = list.Count();
  for (int32_t i = 0; i < count; ++i) {
    const TSFSFileInfo* f = list.Files(i);
    if (f == nullptr || f->Name().empty()) continue;
    jobs.push_back(TEntryJob{i, count, volumeName, f->Path(), f->Name()});
  }
  return jobs;
}

TPipelineConfig RunConfig(const TRunSettings& settings) {
  TPipelineConfig config = DefaultPipelineConfig(EffectiveJobs(settings.jobs));
  if (settings.pipelineBudget > 0) {
    config.budget = settings.pipelineBudget;
    config.waitMemory = settings.pipelineBudget;
    config.entryMemory = std::max<int64_t>(1, settings.pipelineBudget / 4);
  }
  return config;
}

void ConvertAll(const TRunSettings& settings, TSFSRegistry& registry, TSFSFileList& list, const std::string& volumeName,
                const std::vector<TEntryJob>& entries, TStream& out, TConsole& console, TImagingState& imaging,
                std::vector<TFileInfo>& files) {
  if (settings.byNameOnly) {
    for (const TEntryJob& e : entries) files.push_back(ConvertEntry(settings, registry, e, out, console, imaging));
    return;
  }
  const TEntrySource source(registry, volumeName, *list.Volume());
  std::vector<TPipelineJob> jobs;
  jobs.reserve(entries.size());
  for (const TEntryJob& e : entries) jobs.push_back({e, source.SizeHint(static_cast<int32_t>(e.index))});
  RunPipeline(settings, jobs, source, RunConfig(settings), out, console, imaging, files);
}

// The imaging options every run starts from, whatever an earlier run in this process set.
void ResetImaging(TImagingState& imaging) {
  imaging = TImagingState();
  imaging.SetOption(ImagingPNGCompressLevel, 9);
  imaging.SetOption(ImagingPNGLoadAnimated, 1);
  imaging.SetOption(ImagingGifLoadAnimated, 1);
}

// The input mounted and listed, with its virtual name.
struct TMountedInput {
  std::string volumeName;
  std::unique_ptr<TSFSFileList> list;
};

// Checks the file names and mounts the input; nothing when the run must end (already reported).
std::optional<TMountedInput> MountInput(TRunSettings& settings, TSFSRegistry& registry, TConsole& console) {
  if (!IsArchiveName(settings.infname)) {
    console.OutLine(kBadInput);
    console.Diag(settings.infname.empty() ? std::string("no input file given")
                                          : "the input name must end in .wad or .kvwad: " + Quoted(settings.infname));
    return std::nullopt;
  }
  if (settings.outfname.empty()) settings.outfname = ChangeExt(settings.infname, ".pk3");
  if (!settings.optList && SameFile(settings.infname, settings.outfname)) {
    console.Diag("the output file is the input file: " + Quoted(settings.outfname));
    return std::nullopt;
  }

  // What the non-throwing mount does, keeping the registry's reason for the diagnostic.
  try {
    registry.AddDataFileEx(settings.infname, nullptr, 1, 1);
  } catch (const std::exception& e) {
    console.OutLine(kCannotMount);
    console.Diag(e.what());
    return std::nullopt;
  }
  TMountedInput input;
  input.volumeName = sfsGetLastVirtualName(settings.infname);
  input.list = registry.FileList(input.volumeName);
  if (!input.list) {
    console.OutLine(kBadInput);
    console.Diag("cannot list the archive " + Quoted(input.volumeName));
    return std::nullopt;
  }
  return input;
}

// "--list": one line per entry, nothing written.
int ListAll(const TRunSettings& settings, const TRunContext& ctx, const TMountedInput& input) {
  try {
    // Each entry read as the run reads it, named by the same code.
    const TEntrySource source(ctx.registry, input.volumeName, *input.list->Volume());
    const int64_t memory = RunConfig(settings).entryMemory;
    for (const TEntryJob& job : NamedEntries(*input.list, input.volumeName)) {
      TEntryLoad load = source.Locate(job, memory);
      TEntryContent content = TEntrySource::Load(load, memory);
      const auto block = content.Block();
      ctx.console.OutLine(ListLine(ConvertStage(settings, job, std::move(content.stream), nullptr, ctx.imaging, block)));
    }
  } catch (const std::exception& e) {
    ctx.console.Flush();
    ctx.console.Diag(e.what());
    return kExitFailure;
  }
  ctx.console.Flush();
  return kExitOk;
}

// The archive: written beside its name, given the name only once it is complete.
int WriteArchive(const TRunSettings& settings, const TRunContext& ctx, const TMountedInput& input) {
  TConsole& console = ctx.console;
  std::unique_ptr<TAtomicOutputFile> output;
  try {
    output = std::make_unique<TAtomicOutputFile>(settings.outfname);
  } catch (const std::exception& e) {
    console.Diag(e.what());
    return kExitFailure;
  }

  // One catch around the loop and the central directory: the run stops at the failing entry,
  // its progress line stays unfinished, and the temporary file goes with `output`.
  try {
    const std::vector<TEntryJob> entries = NamedEntries(*input.list, input.volumeName);
    internal::CheckEntryCount(static_cast<int64_t>(entries.size()));

    std::vector<TFileInfo> files;
    files.reserve(entries.size());
    ConvertAll(settings, ctx.registry, *input.list, input.volumeName, entries, output->Stream(), console, ctx.imaging,
               files);
    console.OutLine(std::to_string(input.list->Count()) + " files processed.");
    WriteCentralDir(output->Stream(), files);
    if (settings.optVerify) VerifyZip(output->Stream(), files);
    output->Commit();
  } catch (const std::exception& e) {
    console.Flush();
    console.Diag(e.what());
    return kExitFailure;
  }
  console.Flush();
  return kExitOk;
}

}  // namespace

int RunPakmill(std::span<const std::string> args, const TRunContext& ctx, TRunSettings settings) {
  if (args.empty()) {
    ctx.console.OutLine(kUsage);
    return kExitFailure;
  }
  ResetImaging(ctx.imaging);
  if (const std::optional<int> status = ParseCommandLine(args, settings, ctx.console, ctx.imaging)) return *status;
  const std::optional<TMountedInput> input = MountInput(settings, ctx.registry, ctx.console);
  if (!input) return kExitFailure;
  return settings.optList ? ListAll(settings, ctx, *input) : WriteArchive(settings, ctx, *input);
}

}  // namespace pakmill
