#include "pakmill/verify.h"

#include <memory>
#include <string>
#include <vector>

#include "sfs/sfs.h"
#include "sfs/sfsZipFS.h"
#include "shared/checksum.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {
[[noreturn]] void Fail(const TFileInfo& f, const std::string& what) {
  throw EVerifyError("verification failed: entry \"" + f.name + "\": " + what);
}
}  // namespace

void VerifyZip(TStream& zip, std::span<const TFileInfo> files) {
  // A registry of its own: the check must not see, or leave behind, anything of the run's volumes.
  TSFSRegistry registry;
  registry.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
  registry.Settings().sfsDiskEnabled = false;

  const std::string name = "zip:written archive";
  std::unique_ptr<TStream> window = std::make_unique<TSFSPartialStream>(TStreamRef(zip), 0, zip.Size());
  try {
    registry.AddDataFileEx(name, &window, TSFSPlace::AsIs, TSFSLifetime::Permanent);
  } catch (const std::exception& e) {
    throw EVerifyError(std::string("verification failed: the archive cannot be read back: ") + e.what());
  }
  const std::unique_ptr<TSFSFileList> list = registry.FileList(name);
  if (!list) throw EVerifyError("verification failed: the archive cannot be listed");
  if (list->Count() != static_cast<int64_t>(files.size())) {
    throw EVerifyError("verification failed: " + std::to_string(list->Count()) + " entries read back, " +
                       std::to_string(files.size()) + " written");
  }

  // Windows-1251 names are not compared: one that happens to be valid UTF-8 is read back
  // converted, by design of the reader. UTF-8 names are unambiguous and must come back as the
  // run named the entry, in Windows-1251 and, where that lost characters, whole. The central
  // directory keeps the writing order.
  std::vector<uint8_t> buf(1 << 20);
  for (int32_t i = 0; i < list->Count(); ++i) {
    const TFileInfo& f = files[static_cast<size_t>(i)];
    std::unique_ptr<TStream> st;
    try {
      st = list->Volume()->OpenFileByIndex(i);
    } catch (const std::exception& e) {
      Fail(f, e.what());
    }
    if (!st) Fail(f, "cannot be opened");
    if (f.utf8) {
      const TSFSFileInfo& read = *list->File(i);
      if (read.Path() + read.Name() != f.name || read.Utf8Name() != f.unicodeName) {
        Fail(f, "read back as " + Quoted(read.Utf8Name().empty() ? read.Path() + read.Name() : read.Utf8Name()));
      }
    }
    uint32_t crc = 0;
    int64_t size = 0;
    try {
      for (int64_t n; (n = st->Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0;) {
        crc = Crc32(crc, buf.data(), static_cast<size_t>(n));
        size += n;
      }
    } catch (const std::exception& e) {
      Fail(f, e.what());
    }
    if (size != f.size) Fail(f, std::to_string(size) + " bytes read back, " + std::to_string(f.size) + " written");
    if (crc != f.crc) Fail(f, "CRC-32 differs from the one written");
  }
}

}  // namespace pakmill
