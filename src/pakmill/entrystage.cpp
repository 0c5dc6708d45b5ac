#include "pakmill/entrystage.h"

#include "pakmill/animtex.h"
#include "pakmill/convert.h"
#include "pakmill/detectext.h"
#include "pakmill/extension.h"
#include "pakmill/pakmill.h"
#include "pakmill/pngrecomp.h"
#include "shared/safenames.h"
#include "shared/utils.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

// At most one converter per entry. When one returns data, it replaces the entry's stream, the
// name takes the extension ".png", and the mark ("APNG" or "PNG") is returned. An image the PNG
// converter leaves as it is gets a warning with the reason (the animated-texture converter
// prints its own rejections); so does an entry that "--tga" picked by its name when its data is
// no image. `path` is the entry's folder, for the warning.
const char* ApplyConverters(const TRunSettings& settings, std::unique_ptr<TStream>& st, std::string& working,
                            std::string_view path, const TConvertContext& ctx) {
  const char* mark = nullptr;
  if (settings.optConvertAnimTextures && IsArchiveName(working)) {
    if (std::unique_ptr<TStream> apng = ConvertAnimTexture(*st, working, ctx)) {
      st = std::move(apng);
      working = ChangeExt(working, ".png");
      mark = "APNG";
    }
  } else if (const bool byName = settings.optConvertTgaBmp && (HasExt(working, ".tga") || HasExt(working, ".bmp"));
             byName || settings.optRecompress) {
    std::string failure;
    if (std::unique_ptr<TStream> png = RecompressImageToPng(*st, ctx, &failure)) {
      st = std::move(png);
      working = ChangeExt(working, ".png");
      mark = "PNG";
    } else {
      if (failure.empty() && byName) failure = "its data is no image that pakmill reads";
      if (!failure.empty()) {
        ctx.console.Diag("warning: " + Quoted(std::string(path) + working) + " is written as it is: " + failure);
      }
    }
    st->SetPosition(0);
  }
  return mark;
}

// The name an entry is written under: its folder path without dot segments or a drive (so that
// no entry can point outside the folder the archive is unpacked into) and its working name,
// lower-cased with --locase, with "_" for each control byte.
std::string FinalName(const TRunSettings& settings, const TEntryJob& job, std::string_view working) {
  std::string name = SafeFolderPath(job.path);
  name.append(working);
  return ReplaceControlBytes(settings.optLoCaseNames ? LoCaseStr1251(name) : name);
}

// The Unicode Path field's name of an entry whose listed name has "?" for characters
// Windows-1251 cannot hold: the folder path rule applied to its UTF-8 path too (it acts on
// ASCII only, which UTF-8 keeps), then the characters the final name lost put back. Empty
// unless it says what the final name says, character for character (then the field is made
// from the final name itself).
std::string UnicodeFinalName(const TEntryJob& job, const std::string& finalName) {
  const std::vector<uint32_t> chars = Utf8CodePoints(job.utf8Name);
  if (chars.size() != job.path.size() + job.name.size()) return {};
  std::string utf8Path, utf8Base;
  for (size_t i = 0; i < chars.size(); ++i) AppendUtf8(i < job.path.size() ? utf8Path : utf8Base, chars[i]);
  const std::string original1251 = SafeFolderPath(job.path) + job.name;
  const std::string originalUtf8 = SafeFolderPath(utf8Path) + utf8Base;
  std::string unicode = ReplaceControlBytes(RestoreUnicode(finalName, original1251, originalUtf8));
  return Utf8Matches1251(unicode, finalName) ? unicode : std::string();
}

// What an entry's failure means, where the layer that raised it only had its own short text:
// the stream layer's "Stream read error" (a read that wanted more bytes than came: the data
// lies past the end of the file) and zlib's "buffer error" (the compressed bytes ended before
// the deflate stream did).
std::string EntryFailureMessage(const std::exception& e) {
  if (dynamic_cast<const EStreamError*>(&e) != nullptr && std::string_view(e.what()) == kMsgStreamRead) {
    return "its data runs past the end of the file (the archive is cut short or damaged)";
  }
  if (dynamic_cast<const XStreamError*>(&e) != nullptr && std::string_view(e.what()) == zError(Z_BUF_ERROR)) {
    return "its compressed data is cut short: it ends before the deflate stream does (zlib: buffer error)";
  }
  return FailureMessage(e);
}

// The final name, its Unicode Path form, and the warnings when the name had control bytes or
// the two forms differ.
void NameEntry(const TRunSettings& settings, const TEntryJob& job, std::string_view working, TConvertedEntry& entry,
               TConsole* progress) {
  entry.finalName = FinalName(settings, job, working);
  if (!job.utf8Name.empty()) entry.unicodeName = UnicodeFinalName(job, entry.finalName);
  if (progress != nullptr && HasControlBytes(job.path + job.name)) {
    progress->Diag("warning: " + Quoted(job.path + job.name) + " is written as " + Quoted(entry.finalName) +
                   ": control characters in names become \"_\"");
  }
  // In UTF-8 the header holds the whole name, and nothing is lost to warn of.
  if (progress != nullptr && !entry.unicodeName.empty() && !settings.optUtf8Names) {
    progress->Diag("warning: " + Quoted(entry.unicodeName) + " is written as " + Quoted(entry.finalName) +
                   " in Windows-1251, and whole in its Unicode Path field");
  }
}

}  // namespace

bool ConverterTried(const TRunSettings& settings, std::string_view working) {
  return (settings.optConvertAnimTextures && IsArchiveName(working)) || settings.optRecompress ||
         (settings.optConvertTgaBmp && (HasExt(working, ".tga") || HasExt(working, ".bmp")));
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
    throw EEntryError(job.path + job.name + ": " + EntryFailureMessage(e));
  }
}

std::string ProgressHead(const TEntryJob& job, std::string_view workingName, int64_t size, TNameStyle style) {
  std::string head = "\r[" + std::to_string(job.index + 1) + "/" + std::to_string(job.count) + "]: ";
  head += RenderName(job.path + std::string(workingName), style);
  head += "  " + std::to_string(size) + " ... " + kEraseToEol;
  return head;
}

std::string ProgressDone(const TFileInfo& record) { return std::to_string(record.pksize) + " DONE\n"; }

TConvertedEntry ConvertStage(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st,
                             TConsole* progress, TImagingState& imaging,
                             std::optional<std::span<const uint8_t>> block) {
  std::string working = block ? DetectExt(job.name, *block) : DetectExt(job.name, *st);
  st->SetPosition(0);
  TConvertedEntry entry;
  entry.size = st->Size();
  entry.detectedName = working;
  entry.convertersTried = ConverterTried(settings, working);

  TStringConsole quiet;  // "--list": rejection messages would break its one-line-per-entry format
  TConsole& console = progress != nullptr ? *progress : quiet;
  if (progress != nullptr) {
    progress->Out(ProgressHead(job, working, entry.size, progress->NameStyle()));
    progress->Flush();
  }
  entry.mark = ApplyConverters(settings, st, working, job.path,
                               {console, imaging, settings.optAggressivePng, settings.packMode == TPackMode::Best});
  if (progress != nullptr && entry.mark != nullptr) {
    progress->Out(entry.mark);
    progress->Out(" ");
  }
  NameEntry(settings, job, working, entry, progress);
  entry.stream = std::move(st);
  return entry;
}

TConvertedEntry NamingStage(const TRunSettings& settings, const TEntryJob& job, std::string_view detectedName,
                            int64_t size, TConsole& progress) {
  TConvertedEntry entry;
  entry.size = size;
  entry.detectedName = detectedName;
  progress.Out(ProgressHead(job, detectedName, size, progress.NameStyle()));
  progress.Flush();
  NameEntry(settings, job, detectedName, entry, &progress);
  return entry;
}

std::string ListLine(const TConvertedEntry& entry, TNameStyle style, bool sharedName) {
  return RenderName(entry.finalName, style) + "\t" + std::to_string(entry.size) + "\t" +
         (entry.mark != nullptr ? entry.mark : "-") + (sharedName ? "\tcollision" : "");
}

TFileInfo ConvertEntry(const TRunSettings& settings, const TEntryJob& job, std::unique_ptr<TStream> st, TStream& out,
                       TConsole& console, TImagingState& imaging, const TPackOptions& packing) {
  try {
    TConvertedEntry conv = ConvertStage(settings, job, std::move(st), &console, imaging);
    TFileInfo record =
        ZipOne(out, conv.finalName, *conv.stream, true, console, conv.unicodeName, NameForm(settings), packing);
    record.converted = conv.mark != nullptr;
    record.mark = conv.mark;
    record.sourceSize = conv.size;
    console.Out(ProgressDone(record));
    return record;
  } catch (...) {
    RethrowForEntry(job);
  }
}

}  // namespace pakmill
