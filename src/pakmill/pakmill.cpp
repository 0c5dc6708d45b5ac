#include "pakmill/pakmill.h"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <optional>

#include "pakmill/animtex.h"
#include "pakmill/convert.h"
#include "pakmill/detectext.h"
#include "pakmill/extension.h"
#include "pakmill/outfile.h"
#include "pakmill/pngrecomp.h"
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
constexpr const char kEraseToEol[] = "\x1b[K";

std::string Quoted(std::string_view s) {
  std::string r(1, '"');
  r.append(s);
  r.push_back('"');
  return r;
}

bool IsArchiveName(std::string_view name) { return HasExt(name, ".wad") || HasExt(name, ".kvwad"); }

// True when both names exist and are the same file (same device and inode), which also catches
// links and differently spelled paths.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
    } else {
      console.OutLine("unknown option: " + Quoted(arg));
      return kExitFailure;
    }
  }
  return std::nullopt;
}

std::string ListEntry(const TRunSettings& settings, const TEntryJob& job, TImagingState& imaging) {
  std::unique_ptr<TStream> st = sfsFileOpenEx(job.volumeName + "::" + job.path + job.name);
  std::string working = DetectExt(job.name, *st);
  st->SetPosition(0);
  const int64_t size = st->Size();
  TStringConsole quiet;  // rejection messages would break the one-line-per-entry format
  const TConvertContext ctx{quiet, imaging, settings.optAggressivePng};
  const char* mark = ApplyConverters(settings, st, working, ctx);
  std::string finalName = job.path + working;
  if (settings.optLoCaseNames) finalName = LoCaseStr1251(finalName);
  return finalName + "\t" + std::to_string(size) + "\t" + (mark ? mark : "-");
}

TFileInfo ConvertEntry(const TRunSettings& settings, const TEntryJob& job, TStream& out, TConsole& console,
                       TImagingState& imaging) {
  // The throwing form, so that a failure reaches the user with its reason.
  std::unique_ptr<TStream> st = sfsFileOpenEx(job.volumeName + "::" + job.path + job.name);
  std::string working = DetectExt(job.name, *st);
  st->SetPosition(0);

  console.Out("\r[" + std::to_string(job.index + 1) + "/" + std::to_string(job.count) + "]: " + job.path + working +
              "  " + std::to_string(st->Size()) + " ... " + kEraseToEol);
  console.Flush();

  const TConvertContext ctx{console, imaging, settings.optAggressivePng};
  if (const char* mark = ApplyConverters(settings, st, working, ctx)) {
    console.Out(mark);
    console.Out(" ");
  }

  std::string finalName = job.path + working;
  if (settings.optLoCaseNames) finalName = LoCaseStr1251(finalName);
  TFileInfo record = ZipOne(out, finalName, *st, true, console);
  console.Out(std::to_string(record.pksize) + " DONE\n");
  return record;
}

int RunPakmill(std::span<const std::string> args, TConsole& console) {
  if (args.empty()) {
    console.OutLine(kUsage);
    return kExitFailure;
  }
  TImagingState& imaging = GlobalImagingState();
  imaging.SetOption(ImagingPNGCompressLevel, 9);
  imaging.SetOption(ImagingPNGLoadAnimated, 1);
  imaging.SetOption(ImagingGifLoadAnimated, 1);

  TRunSettings settings;
  if (const std::optional<int> status = ParseCommandLine(args, settings, console, imaging)) return *status;

  if (!IsArchiveName(settings.infname)) {
    console.OutLine(kBadInput);
    console.Diag(settings.infname.empty() ? std::string("no input file given")
                                          : "the input name must end in .wad or .kvwad: " + Quoted(settings.infname));
    return kExitFailure;
  }
  if (settings.outfname.empty()) settings.outfname = ChangeExt(settings.infname, ".pk3");
  if (!settings.optList && SameFile(settings.infname, settings.outfname)) {
    console.Diag("the output file is the input file: " + Quoted(settings.outfname));
    return kExitFailure;
  }

  // What the non-throwing mount does, keeping the registry's reason for the diagnostic.
  try {
    sfsAddDataFileEx(settings.infname, nullptr, 1, 1);
  } catch (const std::exception& e) {
    console.OutLine(kCannotMount);
    console.Diag(e.what());
    return kExitFailure;
  }
  const std::string volumeName = sfsGetLastVirtualName(settings.infname);
  const std::unique_ptr<TSFSFileList> list = sfsFileList(volumeName);
  if (!list) {
    console.OutLine(kBadInput);
    console.Diag("cannot list the archive " + Quoted(volumeName));
    return kExitFailure;
  }

  if (settings.optList) {
    try {
      TEntryJob job;
      job.count = list->Count();
      job.volumeName = volumeName;
      for (int32_t i = 0; i < list->Count(); ++i) {
        const TSFSFileInfo* f = list->Files(i);
        if (f == nullptr || f->Name().empty()) continue;
        job.index = i;
        job.path = f->Path();
        job.name = f->Name();
        console.OutLine(ListEntry(settings, job, imaging));
      }
    } catch (const std::exception& e) {
      console.Flush();
      console.Diag(e.what());
      return kExitFailure;
    }
    console.Flush();
    return kExitOk;
  }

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
    const int64_t count = list->Count();
    int64_t named = 0;
    for (int32_t i = 0; i < count; ++i) {
      const TSFSFileInfo* f = list->Files(i);
      if (f != nullptr && !f->Name().empty()) ++named;
    }
    internal::CheckEntryCount(named);

    std::vector<TFileInfo> files;
    files.reserve(static_cast<size_t>(named));
    TEntryJob job;
    job.count = count;
    job.volumeName = volumeName;
    for (int32_t i = 0; i < count; ++i) {
      const TSFSFileInfo* f = list->Files(i);
      if (f == nullptr || f->Name().empty()) continue;
      job.index = i;
      job.path = f->Path();
      job.name = f->Name();
      files.push_back(ConvertEntry(settings, job, output->Stream(), console, imaging));
    }
    console.OutLine(std::to_string(count) + " files processed.");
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

}  // namespace pakmill
