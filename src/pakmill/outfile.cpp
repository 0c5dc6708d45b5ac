#include "pakmill/outfile.h"

#include "pakmill/extension.h"

namespace pakmill {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& target, const platform::TSysError& err) {
  throw EFileError(what, target, err.Text());
}

}  // namespace

std::optional<std::string> ExistingArchiveOutputMessage(const std::string& output) {
  if (!IsArchiveName(output) || !platform::Exists(output)) return std::nullopt;
  return "the output " + Quoted(output) +
         " already exists and is named as an input archive, so it is not replaced: name the output .pk3, or remove "
         "the old file first";
}

TAtomicOutputFile::TAtomicOutputFile(std::string target) : FTarget(std::move(target)) {
  // Renaming over a device, a pipe or a socket would replace the node itself (as root, even
  // /dev/null): such an output is refused before anything is written, and without opening it.
  switch (platform::KindOf(FTarget)) {
    case platform::TFileKind::Directory: Fail("cannot create output file", FTarget, platform::IsDirectoryError());
    case platform::TFileKind::Other:
      throw EPakmillError("the output " + Quoted(FTarget) + " exists and is not a regular file");
    case platform::TFileKind::Missing:
    case platform::TFileKind::Regular: break;
  }
  platform::TSysError err;
  platform::TFile file;
  FTemp = std::make_unique<platform::TTempBeside>(FTarget, file, err);
  if (err) Fail("cannot create output file", FTarget, err);
  // Named after the target in messages: that is the file the user knows.
  FStream = std::make_unique<TFileStream>(FTarget, std::move(file));
}

TAtomicOutputFile::~TAtomicOutputFile() {
  // The temporary file goes, unless it took the target's name.
  if (FStream) FTemp->Abandon(FStream->File());
}

TStream& TAtomicOutputFile::Stream() { return *FStream; }

void TAtomicOutputFile::Commit() {
  platform::TSysError err;
  switch (FTemp->Replace(FStream->File(), err)) {
    case platform::TReplaceOutcome::Done: break;
    case platform::TReplaceOutcome::Failed: Fail("cannot write", FTarget, err);
    case platform::TReplaceOutcome::TempReplaced:
      throw EFileError("cannot write", FTarget,
                       "its temporary file " + Quoted(FTemp->Name()) +
                           " was replaced by another file during the run; the output was left as it was");
    case platform::TReplaceOutcome::TargetReplaced:
      throw EFileError("cannot write", FTarget,
                       "another file took the place of the archive as it was renamed; the name does not hold the "
                       "archive written");
  }
}

}  // namespace pakmill
