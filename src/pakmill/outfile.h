// The output archive written beside its final name: a temporary file in the output's directory
// that takes the final name only once it is complete, so a failed or interrupted run leaves an
// existing output untouched and no partial archive behind. The file is changed, renamed and
// removed only through what was opened when it was created (platform::TTempBeside), so that
// someone who can write to the folder cannot make the run change a file of theirs choosing.
//
// Thread safety: one thread at a time (the pipeline's writer).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

// The message that refuses `output` before anything is written because the file exists and is
// named as an input archive (".wad", ".kvwad"): most likely another source archive (`pakmill
// *.wad`, two archives dropped at once), which replacing would destroy. Nothing when the name
// is free or names something else. A new file of such a name is no risk, and is allowed.
std::optional<std::string> ExistingArchiveOutputMessage(const std::string& output);

class TAtomicOutputFile {
 public:
  // Creates the temporary file. Throws EPakmillError naming `target` when it cannot be created
  // (a missing or unwritable directory, a target that is a directory) or when `target` exists
  // and is not a regular file (a device, a pipe, a socket): that is never replaced.
  explicit TAtomicOutputFile(std::string target);
  // Removes the temporary file unless Commit() succeeded.
  ~TAtomicOutputFile();
  TAtomicOutputFile(const TAtomicOutputFile&) = delete;
  TAtomicOutputFile& operator=(const TAtomicOutputFile&) = delete;

  TStream& Stream();
  const std::string& Target() const { return FTarget; }
  const std::string& TempName() const { return FTemp->Name(); }

  // Makes the file durable (fsync) and closes it, gives it the permissions of a newly created
  // file (0666 less the umask), renames it over the target and makes the rename durable.
  // Throws EFileError naming the target, also when the temporary file's name, or the target's
  // after the rename, turns out to hold another file than the one written.
  void Commit();

 private:
  std::string FTarget;
  std::unique_ptr<platform::TTempBeside> FTemp;
  std::unique_ptr<TFileStream> FStream;  // destroyed before FTemp, which removes the file
};

}  // namespace pakmill
