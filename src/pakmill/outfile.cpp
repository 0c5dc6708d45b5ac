#include "pakmill/outfile.h"

#include "platform/platform.h"

namespace pakmill {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& target, const platform::TSysError& err) {
  throw EFileError(what, target, err.Text());
}

}  // namespace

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
  platform::TFile file = platform::CreateTempBeside(FTarget, FTempName, err);
  if (err) Fail("cannot create output file", FTarget, err);
  // Named after the target in messages: that is the file the user knows.
  try {
    FStream = std::make_unique<TFileStream>(FTarget, std::move(file));
  } catch (...) {  // no destructor runs for an object that was never made
    platform::RemoveFile(FTempName);
    platform::DisarmInterruptCleanup();
    throw;
  }
}

TAtomicOutputFile::~TAtomicOutputFile() {
  FStream.reset();
  if (!FCommitted && !FTempName.empty()) platform::RemoveFile(FTempName);
  platform::DisarmInterruptCleanup();
}

TStream& TAtomicOutputFile::Stream() { return *FStream; }

void TAtomicOutputFile::Commit() {
  // The data is made durable before the rename, whether or not it replaces a file, so that a
  // crash right after it cannot leave an empty or partial file under the output's name.
  FStream->Close(true);
  if (const platform::TSysError err = platform::ReplaceFile(FTempName, FTarget)) Fail("cannot write", FTarget, err);
  FCommitted = true;
  platform::DisarmInterruptCleanup();
}

}  // namespace pakmill
