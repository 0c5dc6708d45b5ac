// What the archive reader tests share: a fresh registry per test with both reader factories in
// their start-up order, archives mounted from memory (whole reads, or at most 7 bytes per Read),
// and listings written as "path|name" strings so a table can state them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sfs/sfs.h"
#include "sfs/sfsPackFS.h"
#include "sfs/sfsZipFS.h"
#include "shared/stream.h"
#include "support/streams.h"

namespace pakmill::testsupport {

enum class TSourceKind { Memory, ShortReads };

inline std::string SourceName(const ::testing::TestParamInfo<TSourceKind>& info) {
  return info.param == TSourceKind::Memory ? "Memory" : "ShortReads";
}

inline std::unique_ptr<TStream> MakeSource(TSourceKind kind, std::vector<uint8_t> bytes) {
  if (kind == TSourceKind::Memory) return std::make_unique<TMemoryStream>(std::move(bytes));
  return std::make_unique<pakmill::testing::TShortReadStream>(std::move(bytes));
}

inline void RegisterReaders(TSFSRegistry& reg) {
  reg.RegisterVolumeFactory(std::make_unique<TSFSPackVolumeFactory>());  // asked first
  reg.RegisterVolumeFactory(std::make_unique<TSFSZipVolumeFactory>());
}

class ReaderTest : public ::testing::TestWithParam<TSourceKind> {
 protected:
  ReaderTest() {
    reg.Settings().sfsDiskEnabled = false;  // nothing may come from the working directory
    RegisterReaders(reg);
  }

  // Mounts the archive as a supplied stream; failures pass on as the registry raises them.
  void Mount(std::vector<uint8_t> bytes, const std::string& name = "test.wad") {
    std::unique_ptr<TStream> ds = MakeSource(GetParam(), std::move(bytes));
    reg.AddDataFileEx(name, &ds, TSFSPlace::AsIs, TSFSLifetime::Permanent);
  }

  // The failure text of mounting, or "" when the archive mounted.
  std::string MountError(std::vector<uint8_t> bytes, const std::string& name = "test.wad") {
    try {
      Mount(std::move(bytes), name);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // "path|name" of every entry, in listing order.
  std::vector<std::string> Listing(const std::string& name = "test.wad") {
    std::vector<std::string> out;
    auto list = reg.FileList(name);
    if (!list) {
      ADD_FAILURE() << "no listing for " << name;
      return out;
    }
    for (int32_t i = 0; i < list->Count(); ++i) {
      const TSFSFileInfo* f = list->File(i);
      if (f) out.push_back(f->Path() + "|" + f->Name());
    }
    return out;
  }

  // The content of an entry opened by its full virtual name.
  std::string Content(const std::string& fullName) {
    auto st = reg.FileOpenEx(fullName);
    const std::vector<uint8_t> data = ReadAll(*st);
    return std::string(data.begin(), data.end());
  }

  // Opens every entry of a mounted volume by index and reads it to the end in pieces (never by
  // a size taken from a damaged header); returns how many read without a failure.
  int ReadEveryEntry(const std::string& name) {
    auto list = reg.FileList(name);
    if (!list) return 0;
    int good = 0;
    for (int32_t i = 0; i < list->Count(); ++i) {
      try {
        auto st = list->Volume()->OpenFileByIndex(i);
        if (!st) continue;
        uint8_t buf[4096];
        while (st->Read(buf, sizeof buf) > 0) {
        }
        ++good;
      } catch (const EPakmillError&) {
      }
    }
    return good;
  }

  TSFSRegistry reg;
};

// A volume name per table row, e.g. VolName("t", 3) == "t3.wad".
inline std::string VolName(const char* stem, size_t i) {
  std::string s(stem);
  s += std::to_string(i);
  s += ".wad";
  return s;
}

inline std::string NoFactoryFor(const std::string& name) { return "no factory for \"" + name + "\""; }

}  // namespace pakmill::testsupport
