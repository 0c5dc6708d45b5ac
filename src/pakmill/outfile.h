// The output archive written beside its final name: a temporary file in the output's directory
// that takes the final name only once it is complete, so a failed or interrupted run leaves an
// existing output untouched and no partial archive behind.
//
// Thread safety: one thread at a time (the pipeline's writer).
#pragma once

#include <memory>
#include <string>

#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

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
  const std::string& TempName() const { return FTempName; }

  // Makes the file durable (fsync) and closes it, gives it the permissions of a newly created
  // file (0666 less the umask), renames it over the target and makes the rename durable.
  // Throws EFileError naming the target.
  void Commit();

 private:
  std::string FTarget;
  std::string FTempName;
  std::unique_ptr<TFileStream> FStream;
  bool FCommitted = false;
};

}  // namespace pakmill
