#include "pakmill/pakmill.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "pakmill/collisions.h"
#include "pakmill/entrydata.h"
#include "pakmill/entrystage.h"
#include "pakmill/extension.h"
#include "pakmill/inputcheck.h"
#include "pakmill/outfile.h"
#include "pakmill/pipeline.h"
#include "pakmill/runstats.h"
#include "pakmill/verify.h"
#include "platform/platform.h"
#include "sfs/sfs.h"
#include "shared/compat.h"
#include "shared/membudget.h"
#include "shared/safenames.h"
#include "shared/utils.h"

namespace pakmill {

namespace {

constexpr const char kUsage[] = "usage: pakmill file.wad";
// The help's first four lines are fixed: scripts compare them. Every other option follows them
// in the same style.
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
    "  --fast          deflate with libdeflate: several times faster, no larger\n"
    "  --best          deflate with the strongest deflaters: smallest, slower\n"
    "  --jobs=N, -jN   convert on N threads, 1 to 1024 (default: one per CPU)\n"
    "  --quiet, -q     print no progress lines and no count line\n"
    "  --stats         print the totals after the count line\n"
    "  --utf8-names    write names in UTF-8 (for readers that ignore the Unicode Path field)\n"
    "  --version       print the version\n"
    "  --help, -h      print this help\n"
    "  --              every later argument is a file name\n"
    "file.wad may also be file.kvwad; a second file name is the output (default file.pk3)\n"
    "only the default (zlib level 9) makes the same bytes as every earlier archive;\n"
    "--fast and --best make other, equally valid ones (the same at any --jobs)\n";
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

// No file can be unpacked under an empty name or one of dots (and spaces) only.
bool IsEntryName(std::string_view name) { return !name.empty() && !IsDotSegment(name); }

// Names under which a ZIP or PACK archive usually comes, which pakmill reads by content once it
// is given as a .wad.
bool IsOtherArchiveName(std::string_view name) {
  return HasExt(name, ".zip") || HasExt(name, ".pk3") || HasExt(name, ".pak");
}

// How to convert such an archive anyway: under a .wad name, and with an output name of its own,
// since the default output of "x.wad" is "x.pk3", which may be the very file it was copied from.
std::string OtherArchiveHint(const std::string& infname) {
  const std::string base = infname.substr(0, infname.size() - GetExt(infname).size());
  return "ZIP and PACK archives are read too, whatever their name, since the format is recognised by content: "
         "give it a .wad name through a copy or a link, and name the output, for example pakmill " +
         Quoted(infname + ".wad") + " " + Quoted(base + "-new.pk3");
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
        console.LegacyFailureLine(kTooManyArgs);
        console.Diag("at most two file names are taken, the input and the output; " + Quoted(arg) +
                     " is a third");
        return kExitFailure;
      }
      continue;
    }
    if (arg == "--apng") {
      settings.optConvertAnimTextures = true;
    } else if (arg == "--tga") {
      settings.optConvertTgaBmp = true;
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
    } else if (arg == "--utf8-names") {
      settings.optUtf8Names = true;
    } else if (arg == "--fast") {
      settings.packMode = TPackMode::Fast;
    } else if (arg == "--best") {
      settings.packMode = TPackMode::Best;
    } else if (arg == "--version") {
      console.OutLine(std::string("pakmill ") + PAKMILL_VERSION);
      return kExitOk;
    } else if (const std::optional<int> jobs = arg.starts_with("--jobs=") ? ParseJobs(std::string_view(arg).substr(7))
                                               : arg.starts_with("-j")    ? ParseJobs(std::string_view(arg).substr(2))
                                                                          : std::nullopt) {
      settings.jobs = *jobs;
    } else {
      console.LegacyFailureLine("unknown option: " + Quoted(arg));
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

int EffectiveJobs(int jobs) {
  if (jobs > 0) return jobs;
  return std::clamp(platform::UsableCpuCount(), 1, kMaxJobs);
}

namespace {

// The listed entries the run handles, in listing order: those with an empty name, or named with
// dots (and spaces) only, such as "." or "..", which no file can be unpacked as, are skipped
// (they still count in every entry's "[i/n]").
std::vector<TEntryJob> NamedEntries(TSFSFileList& list, const std::string& volumeName) {
  std::vector<TEntryJob> jobs;
  const int32_t count = list.Count();
  jobs.reserve(static_cast<size_t>(std::max<int32_t>(count, 0)));
  for (int32_t i = 0; i < count; ++i) {
    const TSFSFileInfo* f = list.File(i);
    if (f == nullptr || !IsEntryName(f->Name())) continue;
    jobs.push_back(TEntryJob{i, count, volumeName, f->Path(), f->Name(), f->Utf8Name()});
  }
  return jobs;
}

TPipelineConfig RunConfig(const TRunSettings& settings, const TPackOptions& packing) {
  TPipelineConfig config = DefaultPipelineConfig(EffectiveJobs(settings.jobs),
                                                 settings.memoryBudget > 0 ? settings.memoryBudget : DefaultMemoryBudget());
  config.packing = packing;
  if (packing.crew != nullptr) {
    // Fast and Best on several threads hold the chunks of large entries on the crew (some 2 MiB
    // each), and Best its pool (its compressors, and a zopfli parse on every thread), beside the
    // entries: those that wait for a worker or for the writer, or are held whole, get half the
    // room (a quarter in Best, whose entries take long enough that few need to wait), and the
    // rest goes to files as it would on a smaller machine.
    const int64_t part = packing.mode == TPackMode::Best ? 4 : 2;
    config.budget /= part;
    config.earlyBudget /= part;
    config.waitMemory /= part;
    config.entryMemory = std::max<int64_t>(int64_t{4} << 20, config.entryMemory / part);
  }
  if (settings.pipelineBudget > 0) {
    config.budget = settings.pipelineBudget;
    config.waitMemory = settings.pipelineBudget;
    config.entryMemory = std::max<int64_t>(1, settings.pipelineBudget / 4);
    config.entriesAhead = std::max<int64_t>(1, settings.pipelineBudget / 1024);
  }
  return config;
}

// The bound on what the entries of `volume` may inflate to in one run, from its archive's size.
int64_t InflateLimit(TSFSVolume& volume) {
  return volume.FFileStream != nullptr ? TInflateAllowance::LimitFor(volume.FFileStream->Size()) : -1;
}

// The program's conversion step: the pipeline, reading on this thread and converting on workers.
void ConvertThroughPipeline(const TEntryBatch& b) {
  TInflateAllowance allowance(InflateLimit(*b.list.Volume()));
  const TEntrySource source(b.registry, b.volumeName, *b.list.Volume(), allowance);
  std::vector<TPipelineJob> jobs;
  jobs.reserve(b.entries.size());
  for (const TEntryJob& e : b.entries) jobs.push_back({e, source.SizeHint(static_cast<int32_t>(e.index))});
  RunPipeline(b.settings, jobs, source, RunConfig(b.settings, b.packing), b.out, b.console, b.imaging, b.files);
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
    console.LegacyFailureLine(kBadInput);
    console.Diag(settings.infname.empty()
                     ? std::string("no input file given; ") + kTryHelp
                     : Quoted(settings.infname) + " is not named as an input: pakmill takes *.wad and *.kvwad files");
    if (IsOtherArchiveName(settings.infname)) console.Diag(OtherArchiveHint(settings.infname));
    return std::nullopt;
  }
  if (settings.outfname.empty()) settings.outfname = ChangeExt(settings.infname, ".pk3");
  if (!settings.optList && platform::SameFile(settings.infname, settings.outfname)) {
    console.Diag("the output file is the input file: " + Quoted(settings.outfname));
    return std::nullopt;
  }
  if (const std::optional<std::string> message = ExistingArchiveOutputMessage(settings.outfname);
      message && !settings.optList) {
    console.Diag(*message);
    return std::nullopt;
  }

  // What the non-throwing mount does, keeping the registry's reason for the diagnostic.
  if (const std::optional<std::string> message = DirectoryInputMessage(settings.infname)) {
    console.LegacyFailureLine(kCannotMount);
    console.Diag(*message);
    return std::nullopt;
  }
  try {
    // Held by the run's listing, and released with it: a later run in this process (on the same
    // name, the file rewritten since) mounts the file as it is then.
    registry.AddDataFileEx(settings.infname, nullptr, TSFSPlace::Last, TSFSLifetime::AsIs);
  } catch (const ESFSNoFactoryError&) {
    console.LegacyFailureLine(kCannotMount);
    console.Diag(UnrecognisedInputMessage(settings.infname));
    return std::nullopt;
  } catch (const ESFSDamagedError& e) {
    console.OutLine(kCannotMount);
    console.Diag(Quoted(settings.infname) + ": " + e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    console.LegacyFailureLine(kCannotMount);
    console.Diag(FailureMessage(e));
    return std::nullopt;
  }
  TMountedInput input;
  input.volumeName = sfsGetLastVirtualName(settings.infname);
  input.list = registry.FileList(input.volumeName);
  if (!input.list) {
    console.LegacyFailureLine(kBadInput);
    console.Diag("cannot list the archive " + Quoted(input.volumeName));
    return std::nullopt;
  }
  // Left out by the format's rules, but never in silence.
  for (const TSFSVolume::TLeftOut& e : input.list->Volume()->FLeftOut) {
    console.Diag("warning: " + Quoted(e.name) + " is left out: " + e.reason);
  }
  return input;
}

// The lines of "--list" for `entries`, with the names that several of them share marked (the
// whole listing is needed to know them).
void PrintListing(std::span<const TConvertedEntry> entries, TConsole& console) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const TConvertedEntry& e : entries) names.push_back(e.finalName);
  const std::vector<int64_t> shares = NameShareCounts(names);
  for (size_t i = 0; i < entries.size(); ++i) console.OutLine(ListLine(entries[i], console.NameStyle(), shares[i] > 1));
}

// Reads what the packer would read of an entry: all of it, exactly its size (a short or long
// source fails as it fails the packer), so that every check on the way (a CRC-32, a stated
// size, data past the end of the file) runs as in the conversion.
void ReadAsPacked(TStream& st) {
  constexpr int64_t kPiece = int64_t{1} << 20;
  const auto buf = make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kPiece));
  st.SetPosition(0);
  const int64_t size = st.Size();
  int64_t total = 0;
  for (int64_t n; (n = st.Read(buf.get(), kPiece)) > 0;) total += n;
  if (total != size) throw EStreamError(kMsgStreamRead);
}

// One entry read as the run reads it and named by the same code; a failure names the entry, as
// the run's does.
TConvertedEntry ListedEntry(const TRunSettings& settings, const TRunContext& ctx, const TEntrySource& source,
                            const TEntryJob& job, int64_t memory) {
  try {
    TEntryLoad load = source.Locate(job, memory);
    TEntryContent content;
    try {
      content = TEntrySource::Load(load, memory);
    } catch (const ESpillError&) {  // too large to hold, and no room for it in a file
      content.stream = source.OpenStreaming(job);
    }
    const auto block = content.Block();
    TConvertedEntry entry = ConvertStage(settings, job, std::move(content.stream), nullptr, ctx.imaging, block);
    ReadAsPacked(*entry.stream);
    entry.stream.reset();  // only the name, size and mark are listed
    return entry;
  } catch (...) {
    RethrowForEntry(job);
  }
}

int ListAll(const TRunSettings& settings, const TRunContext& ctx, const TMountedInput& input) {
  std::vector<TConvertedEntry> listed;
  try {
    TInflateAllowance allowance(InflateLimit(*input.list->Volume()));
    const TEntrySource source(ctx.registry, input.volumeName, *input.list->Volume(), allowance);
    const int64_t memory = RunConfig(settings, {}).entryMemory;
    // As the run does: entries that share stored bytes with one listed before are named from it,
    // not read again. (detected name's suffix, size)
    std::map<TEntrySource::TShareKey, std::pair<std::string, int64_t>> shared;
    for (const TEntryJob& job : NamedEntries(*input.list, input.volumeName)) {
      std::optional<TEntrySource::TShareKey> key = source.ShareKey(job);
      const auto at = key ? shared.find(*key) : shared.end();
      if (at != shared.end()) {
        TStringConsole quiet;
        listed.push_back(NamingStage(settings, job, job.name + at->second.first, at->second.second, quiet));
        continue;
      }
      listed.push_back(ListedEntry(settings, ctx, source, job, memory));
      const TConvertedEntry& e = listed.back();
      if (key && !e.convertersTried && e.detectedName.size() >= job.name.size()) {
        shared.emplace(std::move(*key), std::make_pair(e.detectedName.substr(job.name.size()), e.size));
      }
    }
  } catch (const std::exception& e) {
    PrintListing(listed, ctx.console);
    ctx.console.Flush();
    ctx.console.Diag(FailureMessage(e));
    return kExitFailure;
  }
  PrintListing(listed, ctx.console);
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
    if (settings.observer != nullptr) {
      settings.observer->Started(input.list->Count(), static_cast<int64_t>(entries.size()));
    }

    std::vector<TFileInfo> files;
    files.reserve(entries.size());
    TZipOutput zipOut(output->Stream());
    TQuietConsole quiet(console);
    TConsole& progress = settings.optQuiet ? static_cast<TConsole&>(quiet) : console;
    // The chunks of large entries go to a crew of their own (started on first use), so that one
    // large entry keeps every core busy; one thread deflates them in turn, to the same bytes.
    const int threads = EffectiveJobs(settings.jobs);
    // Best's compressors and zopfli's turns. A thread holds a compressor only for libdeflate's
    // call, a small part of what --best spends on an entry (zopfli's parse is most of it), so
    // a sixth as many compressors as threads keep them all busy at 9 MiB each; zopfli runs
    // on as many threads as the run has (the workers and the crew together have twice that).
    // It outlives the crew, whose threads use it.
    TDeflaterPool strong(kLibDeflateBestLevel, (threads + 5) / 6, threads);
    if (settings.packMode == TPackMode::Best) platform::TuneAllocatorForParsers(threads);
    // A chunk of Best takes a second or more: queued beyond one for each thread, they would
    // only wait, at some 2 MiB each.
    TPackCrew crew(threads, settings.packMode == TPackMode::Best ? threads + 1 : 0);
    const TPackOptions packing{settings.packMode,
                               settings.packMode != TPackMode::Reference && threads > 1 ? &crew : nullptr, &strong};
    const TEntryBatch batch{settings, ctx.registry, *input.list, input.volumeName, entries, zipOut, progress,
                            ctx.imaging, files, packing};
    (ctx.convertEntries != nullptr ? ctx.convertEntries : ConvertThroughPipeline)(batch);
    WarnOfSharedNames(files, console);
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
    if (settings.memoryBudgetSetting) settings.memoryBudget = ParseMemoryBudget(settings.memoryBudgetSetting);
  } catch (const std::exception& e) {
    ctx.console.Diag(e.what());
    return kExitFailure;
  }
  // Mounting and listing hold one entry at a time on this thread: their sizes are checked
  // against the run's budget; the conversions keep their own account (the pipeline's).
  TMemoryAccount memory(settings.memoryBudget > 0 ? settings.memoryBudget : DefaultMemoryBudget());
  const TMemoryHolder check(memory, TMemoryWait::CheckOnly);
  const std::optional<TMountedInput> input = MountInput(settings, ctx.registry, ctx.console);
  if (!input) return kExitFailure;
  return settings.optList ? ListAll(settings, ctx, *input) : WriteArchive(settings, ctx, *input);
}

}  // namespace pakmill
