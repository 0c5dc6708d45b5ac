#include "pakmill/outfile.h"

#include "platform/platform.h"

namespace pakmill {

namespace {

// A read-write stream over the temporary file.
class TTempStream final : public TStream {
 public:
  explicit TTempStream(platform::TFile file) : FFile(std::move(file)) {}
  int64_t Read(void* buf, int64_t count) override { return FFile.Read(buf, count); }
  int64_t Write(const void* buf, int64_t count) override { return FFile.Write(buf, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t r = FFile.Seek(offset, ToSeekFrom(origin));
    if (r < 0) throw EStreamError("Stream seek error");
    return r;
  }
  platform::TFile& File() { return FFile; }

 private:
  platform::TFile FFile;
};

[[noreturn]] void Fail(const std::string& what, const std::string& target, const platform::TSysError& err) {
  throw EPakmillError(what + " " + Quoted(target) + ": " + err.Text());
}

}  // namespace

TAtomicOutputFile::TAtomicOutputFile(std::string target) : FTarget(std::move(target)) {
  if (platform::IsDirectory(FTarget)) Fail("cannot create output file", FTarget, platform::IsDirectoryError());
  platform::TSysError err;
  platform::TFile file = platform::CreateTempBeside(FTarget, FTempName, err);
  if (err) Fail("cannot create output file", FTarget, err);
  FStream = std::make_unique<TTempStream>(std::move(file));
  platform::ArmInterruptCleanup(FTempName);
}

TAtomicOutputFile::~TAtomicOutputFile() {
  FStream.reset();
  if (!FCommitted && !FTempName.empty()) platform::RemoveFile(FTempName);
  platform::DisarmInterruptCleanup();
}

TStream& TAtomicOutputFile::Stream() { return *FStream; }

void TAtomicOutputFile::Commit() {
  // Replacing an existing file: make the new data durable before the rename, so that a crash
  // right after it cannot leave an empty file where the old one was. A new name has nothing to
  // lose, and skips the cost.
  const bool replacing = platform::Exists(FTarget);
  if (const platform::TSysError err = static_cast<TTempStream&>(*FStream).File().Close(replacing)) {
    Fail("cannot write output file", FTarget, err);
  }
  if (const platform::TSysError err = platform::ReplaceFile(FTempName, FTarget)) {
    Fail("cannot write output file", FTarget, err);
  }
  FCommitted = true;
  platform::DisarmInterruptCleanup();
}

}  // namespace pakmill
