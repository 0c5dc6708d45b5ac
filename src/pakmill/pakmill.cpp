#include "pakmill/pakmill.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "pakmill/animtex.h"
#include "pakmill/convert.h"
#include "pakmill/detectext.h"
#include "pakmill/entrydata.h"
#include "pakmill/extension.h"
#include "pakmill/inputcheck.h"
#include "pakmill/outfile.h"
#include "pakmill/pipeline.h"
#include "pakmill/pngrecomp.h"
#include "pakmill/runstats.h"
#include "pakmill/verify.h"
#include "platform/platform.h"
#include "sfs/sfs.h"
#include "sfs/sfs_internal.h"
#include "shared/membudget.h"
#include "shared/utils.h"

namespace pakmill {

namespace {

constexpr const char kUsage[] = "usage: pakmill file.wad";
// The help's first four lines have always been these; scripts may compare them, so every other
// option follows them in the same style.
constexpr const char kHelp[] =
    "usage: pakmill [options] file.wad\n"
    "options:\n"
    "  --apng    convert animated textures to APNG format\n"
    "  --tga     convert Targa images to PNG format\n"
    "  --recompress    convert every image to PNG format (lossless; files may grow)\n"
    "  --aggressive    choose the PNG row filter per row (smaller, slower)\n"
    "  --locase        lower-case names by the Windows-1251 rules\n"
    "  --nocase        keep names as they are (the default)\n"
    "  --list          print what would be written, without writing\n"
    "  --verify        read the archive back and check it before it takes its name\n"
    "  --jobs=N, -jN   convert on N threads, 1 to 1024 (default: one per CPU)\n"
    "  --quiet, -q     print no progress lines and no count line\n"
    "  --stats         print the totals after the count line\n"
    "  --version       print the version\n"
    "  --help, -h      print this help\n"
    "  --              every later argument is a file name\n"
    "file.wad may also be file.kvwad; a second file name is the output (default file.pk3)\n";
constexpr const char kTryHelp[] = "try \"pakmill --help\"";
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

// "--jobs" with or without a value, or "-j" and anything: a thread count that was not accepted.
bool IsJobsOption(std::string_view arg) {
  return arg == "--jobs" || arg.starts_with("--jobs=") || arg.starts_with("-j");
}

bool IsArchiveName(std::string_view name) { return HasExt(name, ".wad") || HasExt(name, ".kvwad"); }

bool IsEntryName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// The folder path an entry is written under: its "." and ".." segments are dropped, so that no
// entry can point outside the folder the archive is unpacked into.
std::string OutputPath(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment != "." && segment != "..") {
      out.append(segment);
      if (slash != std::string_view::npos) out.push_back('/');
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// The name an entry is written under: its output path and working name, lower-cased with
// --locase.
std::string FinalName(const TRunSettings& settings, const TEntryJob& job, std::string_view working) {
  std::string name = OutputPath(job.path);
  name.append(working);
  return settings.optLoCaseNames ? LoCaseStr1251(name) : name;
}

// The Unicode Path field's name of an entry whose listed name has "?" for characters
// Windows-1251 cannot hold: the output path rule applied to its UTF-8 path too (it acts on
// ASCII only, which UTF-8 keeps), then the characters the final name lost put back.
std::string UnicodeFinalName(const TEntryJob& job, const std::string& finalName) {
  const std::vector<uint32_t> chars = Utf8CodePoints(job.utf8Name);
  if (chars.size() != job.path.size() + job.name.size()) return {};
  std::string utf8Path, utf8Base;
  for (size_t i = 0; i < chars.size(); ++i) AppendUtf8(i < job.path.size() ? utf8Path : utf8Base, chars[i]);
  return RestoreUnicode(finalName, OutputPath(job.path) + job.name, OutputPath(utf8Path) + utf8Base);
}

// At most one converter per entry. When one returns data, it replaces the entry's stream, the
// name takes the extension ".png", and the mark ("APNG" or "PNG") is returned.
const char* ApplyConverters(const TRunSettings& settings, std::unique_ptr<TStream>& st, std::string& working,
                            const TConvertContext& ctx) {
  const char* mark = nullptr;
  if (settings.optConvertATX && IsArchiveName(working)) {
    if (std::unique_ptr<TStream> apng = ConvertAnimTexture(*st, working, ctx)) {
      st = std::move(apng);
      working = ChangeExt(working, ".png");
      mark = "APNG";
    }
  } else if (settings.optRecompress ||
             (settings.optConvertTGA && (HasExt(working, ".tga") || HasExt(working, ".bmp")))) {
    if (std::unique_ptr<TStream> png = RecompressImageToPng(*st, ctx)) {
      st = std::move(png);
      working = ChangeExt(working, ".png");
      mark = "PNG";
    }
    st->SetPosition(0);
  }
  return mark;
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
        console.Diag("at most two file names are taken, the input and the output; " + Quoted(arg) +
                     " is a third");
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
    } else if (arg == "--quiet" || arg == "-q") {
      settings.optQuiet = true;
    } else if (arg == "--stats") {
      settings.optStats = true;
    } else if (arg == "--version") {
      console.OutLine(std::string("pakmill ") + PAKMILL_VERSION);
      return kExitOk;
    } else if (const std::optional<int> jobs = arg.starts_with("--jobs=") ? ParseJobs(std::string_view(arg).substr(7))
                                               : arg.starts_with("-j")    ? ParseJobs(std::string_view(arg).substr(2))
                                                                          : std::nullopt) {
      settings.jobs = *jobs;
    } else {
      console.OutLine("unknown option: " + Quoted(arg));
      console.Diag(IsJobsOption(arg) ? std::string("--jobs takes a whole number from 1 to ") + std::to_string(kMaxJobs)
                                     : Quoted(arg) + " is not an option of pakmill; \"pakmill --help\" lists them");
      return kExitFailure;
    }
  }
  return std::nullopt;
}

std::string FailureMessage(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
}

void RethrowForEntry(const TEntryJob& job) {
  try {
    throw;
  } catch (const EEntryError&) {
    throw;
  } catch (const EFileError&) {
    throw;
  } catch (const EZipLimitError&) {
    throw;
  } catch (const std::exception& e) {
    throw EEntryError(job.path + job.name + ": " + FailureMessage(e));
  }
}

std::unique_ptr<TStream> OpenEntry(TSFSRegistry& registry, const TEntryJob& job) {
  const std::string inner = job.path + job.name;
  const std::string full = job.volumeName + "::" + inner;
  const sfs::internal::TSplitFName split = sfs::internal::SplitFName(full);
  if (split.dataFile == job.volumeName && split.fileName == inner) {
    try {
      return registry.FileOpenEx(full);
    } catch (const ESFSError&) {
      // The registry says only "file not found", whatever the volume's reason was; the listed
      // entry opened in its volume below fails the same way and says why.
    }
  }
  // The full name would be split inside the entry's own name ("in.wad::a.txt" names a.txt of a
  // nested in.wad), and the run would silently write another entry's data under this name. Such
  // an entry is looked up in the input volume itself, by its path and name, as the name means.
  for (const auto& rec : registry.Volumes()) {
    if (!rec || !rec->FVolume || !StrEquCI1251(rec->FPackName, job.volumeName)) continue;
    const int32_t index = rec->FVolume->FindFile(job.path, job.name);
    std::unique_ptr<TStream> st = index < 0 ? nullptr : rec->FVolume->OpenFileByIndex(index);
    if (!st) break;
    const int64_t size = st->Size();
    return std::make_unique<TOwnedPartialStream>(registry, rec.get(), TStreamRef(std::move(st)), 0, size);
  }
  throw ESFSError(FileNotFoundMessage(full));
}

std::string ListEntry(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st,
                      TImagingState& imaging) {
  std::string working = DetectExt(job.name, *st);
  st->SetPosition(0);
  const int64_t size = st->Size();
  TStringConsole quiet;  // rejection messages would break the one-line-per-entry format
  const TConvertContext ctx{quiet, imaging, settings.optAggressivePng};
  const char* mark = ApplyConverters(settings, st, working, ctx);
  return FinalName(settings, job, working) + "\t" + std::to_string(size) + "\t" + (mark ? mark : "-");
}

TConvertedEntry ConvertStage(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st,
                             TConsole& console, TImagingState& imaging) {
  std::string working = DetectExt(job.name, *st);
  st->SetPosition(0);

  console.Out("\r[" + std::to_string(job.index + 1) + "/" + std::to_string(job.count) + "]: " + job.path + working +
              "  " + std::to_string(st->Size()) + " ... " + kEraseToEol);
  console.Flush();

  const TConvertContext ctx{console, imaging, settings.optAggressivePng};
  const char* mark = ApplyConverters(settings, st, working, ctx);
  if (mark) {
    console.Out(mark);
    console.Out(" ");
  }

  std::string finalName = FinalName(settings, job, working);
  std::string unicodeName = job.utf8Name.empty() ? std::string() : UnicodeFinalName(job, finalName);
  if (!unicodeName.empty()) {
    console.Diag("warning: " + Quoted(unicodeName) + " is written as " + Quoted(finalName) +
                 " in Windows-1251, and whole in its Unicode Path field");
  }
  return {mark != nullptr, std::move(finalName), std::move(unicodeName), std::move(st)};
}

TFileInfo ConvertEntry(const TRunSettings& settings, TSFSRegistry& registry, const TEntryJob& job, TStream& out,
                       TConsole& console, TImagingState& imaging) {
  try {
    std::unique_ptr<TStream> st = OpenEntry(registry, job);
    TConvertedEntry conv = ConvertStage(settings, job, std::move(st), console, imaging);
    TFileInfo record = ZipOne(out, conv.finalName, *conv.stream, true, console, conv.unicodeName);
    record.converted = conv.converted;
    console.Out(std::to_string(record.pksize) + " DONE\n");
    return record;
  } catch (...) {
    RethrowForEntry(job);
  }
}

int EffectiveJobs(int jobs) {
  if (jobs > 0) return jobs;
  return std::min(platform::OnlineCpuCount(), kMaxJobs);
}

namespace {

// The conversion loop. Each entry is read once, then detected, converted and packed from that
// copy; an entry the fast way cannot read goes the ordinary way (opened by name), which reads it
// as the plain run does and reports what is wrong with it. On several threads the pipeline does
// the same work out of order and writes in order.
// The listed entries the run handles, in listing order: those with an empty name, or named "."
// or "..", which no file can be unpacked as, are skipped (they still count in every entry's
// "[i/n]").
std::vector<TEntryJob> NamedEntries(TSFSFileList& list, const std::string& volumeName) {
  std::vector<TEntryJob> jobs;
  const int32_t count = list.Count();
  for (int32_t i = 0; i < count; ++i) {
    const TSFSFileInfo* f = list.Files(i);
    if (f == nullptr || !IsEntryName(f->Name())) continue;
    jobs.push_back(TEntryJob{i, count, volumeName, f->Path(), f->Name(), f->Utf8Name()});
  }
  return jobs;
}

TPipelineConfig RunConfig(const TRunSettings& settings) {
  TPipelineConfig config = DefaultPipelineConfig(EffectiveJobs(settings.jobs));
  if (settings.pipelineBudget > 0) config.budget = settings.pipelineBudget;
  return config;
}

// Entries above a quarter of the budget wait in a temporary file rather than in memory.
int64_t EntryMemoryLimit(const TPipelineConfig& config) { return config.budget / 4; }

void ConvertAll(const TRunSettings& settings, TSFSRegistry& registry, TSFSFileList& list, const std::string& volumeName,
                const std::vector<TEntryJob>& entries, TStream& out, TConsole& console, TImagingState& imaging,
                std::vector<TFileInfo>& files) {
  std::vector<TPipelineJob> jobs;
  jobs.reserve(entries.size());
  for (const TEntryJob& e : entries) {
    TPipelineJob j;
    j.job = e;
    j.sizeHint = TEntryReader::SizeHint(*list.Files(static_cast<int32_t>(e.index)));
    jobs.push_back(std::move(j));
  }

  if (settings.byNameOnly) {
    for (const TPipelineJob& j : jobs) files.push_back(ConvertEntry(settings, registry, j.job, out, console, imaging));
    return;
  }
  const int threads = EffectiveJobs(settings.jobs);
  const TPipelineConfig config = RunConfig(settings);
  const TEntryReader reader(registry, volumeName, *list.Volume(), EntryMemoryLimit(config));

  if (threads == 1) {
    for (const TPipelineJob& j : jobs) {
      std::unique_ptr<TEntryData> data;
      try {
        data = reader.Read(j.job.path, j.job.name);
      } catch (const std::bad_alloc&) {
        // Read whole, the entry does not fit: the ordinary way streams it.
      }
      if (!data) {
        files.push_back(ConvertEntry(settings, registry, j.job, out, console, imaging));
        continue;
      }
      try {
        TConvertedEntry conv = ConvertStage(settings, j.job, data->OpenStream(), console, imaging);
        TFileInfo record = ZipOne(out, conv.finalName, *conv.stream, true, console, conv.unicodeName);
    record.converted = conv.converted;
        console.Out(std::to_string(record.pksize) + " DONE\n");
        files.push_back(std::move(record));
      } catch (...) {
        RethrowForEntry(j.job);
      }
    }
    return;
  }
  for (size_t next = 0; next < jobs.size();) {
    next = RunPipeline(settings, jobs, next, reader, config, out, console, imaging, files);
    if (next < jobs.size()) {
      files.push_back(ConvertEntry(settings, registry, jobs[next++].job, out, console, imaging));
    }
  }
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
    console.Diag(settings.infname.empty()
                     ? std::string("no input file given; ") + kTryHelp
                     : Quoted(settings.infname) + " is not named as an input: pakmill takes *.wad and *.kvwad files");
    return std::nullopt;
  }
  if (settings.outfname.empty()) settings.outfname = ChangeExt(settings.infname, ".pk3");
  if (!settings.optList && platform::SameFile(settings.infname, settings.outfname)) {
    console.Diag("the output file is the input file: " + Quoted(settings.outfname));
    return std::nullopt;
  }

  // What the non-throwing mount does, keeping the registry's reason for the diagnostic.
  if (const std::optional<std::string> message = DirectoryInputMessage(settings.infname)) {
    console.OutLine(kCannotMount);
    console.Diag(*message);
    return std::nullopt;
  }
  try {
    registry.AddDataFileEx(settings.infname, nullptr, 1, 1);
  } catch (const ESFSNoFactoryError&) {
    console.OutLine(kCannotMount);
    console.Diag(UnrecognisedInputMessage(settings.infname));
    return std::nullopt;
  } catch (const std::exception& e) {
    console.OutLine(kCannotMount);
    console.Diag(FailureMessage(e));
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
    // Each entry read once, as the run reads it; anything unusual goes the ordinary way.
    const TEntryReader reader(ctx.registry, input.volumeName, *input.list->Volume(),
                              EntryMemoryLimit(RunConfig(settings)));
    for (const TEntryJob& job : NamedEntries(*input.list, input.volumeName)) {
      const std::unique_ptr<TEntryData> data = reader.Read(job.path, job.name);
      ctx.console.OutLine(
          ListEntry(settings, job, data ? data->OpenStream() : OpenEntry(ctx.registry, job), ctx.imaging));
    }
  } catch (const std::exception& e) {
    ctx.console.Flush();
    ctx.console.Diag(FailureMessage(e));
    return kExitFailure;
  }
  ctx.console.Flush();
  return kExitOk;
}

// The archive: written beside its name, given the name only once it is complete.
int WriteArchive(const TRunSettings& settings, const TRunContext& ctx, const TMountedInput& input) {
  const auto started = std::chrono::steady_clock::now();
  TConsole& console = ctx.console;
  std::unique_ptr<TAtomicOutputFile> output;
  try {
    output = std::make_unique<TAtomicOutputFile>(settings.outfname);
  } catch (const std::exception& e) {
    console.Diag(FailureMessage(e));
    return kExitFailure;
  }

  // One catch around the loop and the central directory: the run stops at the failing entry,
  // its progress line stays unfinished, and the temporary file goes with `output`.
  try {
    const std::vector<TEntryJob> entries = NamedEntries(*input.list, input.volumeName);
    internal::CheckEntryCount(static_cast<int64_t>(entries.size()));

    std::vector<TFileInfo> files;
    files.reserve(entries.size());
    TZipOutput zipOut(output->Stream());
    TQuietConsole quiet(console);
    TConsole& progress = settings.optQuiet ? static_cast<TConsole&>(quiet) : console;
    ConvertAll(settings, ctx.registry, *input.list, input.volumeName, entries, zipOut, progress, ctx.imaging, files);
    // Built, with its limit checks, before the count line: only a run that will write its
    // archive prints it.
    const std::vector<uint8_t> centralDir = CentralDirectory(zipOut.Position(), files);
    progress.OutLine(std::to_string(input.list->Count()) + " files processed.");
    output->Stream().WriteBuffer(centralDir.data(), static_cast<int64_t>(centralDir.size()));
    if (settings.optVerify) VerifyZip(output->Stream(), files);
    TRunStats stats = TallyRecords(files);
    stats.outputBytes = output->Stream().Size();
    output->Commit();
    if (settings.optStats) {
      stats.inputBytes = input.list->Volume()->FFileStream->Size();
      stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (settings.optVerify) stats.verified = static_cast<int64_t>(files.size());
      console.OutLine(StatsLine(stats));
    }
  } catch (const std::exception& e) {
    console.Flush();
    console.Diag(FailureMessage(e));
    return kExitFailure;
  }
  console.Flush();
  return kExitOk;
}

}  // namespace

int RunPakmill(std::span<const std::string> args, const TRunContext& ctx, TRunSettings settings) {
  if (args.empty()) {
    ctx.console.OutLine(kUsage);
    ctx.console.Diag(kTryHelp);
    return kExitFailure;
  }
  ResetImaging(ctx.imaging);
  if (const std::optional<int> status = ParseCommandLine(args, settings, ctx.console, ctx.imaging)) return *status;
  try {
    CheckMemoryBudgetSetting();
  } catch (const std::exception& e) {
    ctx.console.Diag(e.what());
    return kExitFailure;
  }
  const std::optional<TMountedInput> input = MountInput(settings, ctx.registry, ctx.console);
  if (!input) return kExitFailure;
  return settings.optList ? ListAll(settings, ctx, *input) : WriteArchive(settings, ctx, *input);
}

}  // namespace pakmill
