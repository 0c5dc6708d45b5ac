#include "archive_fuzz.h"

#include <memory>
#include <vector>

#include "sfs/sfs.h"
#include "sfs/sfsPackFS.h"
#include "sfs/sfsZipFS.h"
#include "shared/errors.h"
#include "shared/xstreams.h"

namespace pakmill::fuzz {

namespace {
// Reads at most `cap` bytes: a small archive may legitimately inflate to far more than is worth
// reading per input, and reaching the end is not the point here.
void Drain(TStream& st, int64_t cap) {
  uint8_t buf[65536];
  int64_t total = 0;
  while (total < cap) {
    const int64_t n = st.Read(buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
}
}  // namespace

void FuzzArchive(const std::string& prefix, const uint8_t* data, size_t size) {
  TSFSRegistry registry;
  registry.RegisterVolumeFactory(std::make_unique<TSFSPackVolumeFactory>());
  registry.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
  registry.Settings().sfsDiskEnabled = false;

  const std::string name = prefix + ":fuzz-input";
  std::unique_ptr<TStream> st = std::make_unique<TSFSMemoryStreamRO>(data, static_cast<int32_t>(size));
  if (!registry.AddSubDataFile(name, st, false)) return;
  auto list = registry.FileList(name);
  if (!list) return;
  constexpr int64_t kCap = 4 << 20;
  for (int32_t i = 0; i < list->Count(); ++i) {
    TSFSFileInfo* f = list->File(i);
    if (f == nullptr) continue;
    try {
      if (auto s = list->Volume()->OpenFileByIndex(i)) {
        Drain(*s, kCap);
        s->SetPosition(0);
        Drain(*s, 1024);
      }
    } catch (const EPakmillError&) {
    }
    if (i < 64) {  // by name too, for a bounded number of entries
      try {
        if (auto s = registry.FileOpen(name + "::" + f->Path() + f->Name())) Drain(*s, kCap);
      } catch (const EPakmillError&) {
      }
    }
  }
}

}  // namespace pakmill::fuzz
