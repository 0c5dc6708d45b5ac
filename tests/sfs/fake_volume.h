// A tiny archive kind for registry tests, so they need no real archive reader: "FAKE" (or
// "OTHR"), a 16-bit entry count, then per entry a 16-bit path length and path, a 16-bit name
// length and name, a 32-bit size and the bytes. Entries open as windows on the volume's stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sfs/sfs.h"
#include "shared/utils.h"

namespace pakmill::testing {

struct TFakeEntry {
  std::string path;
  std::string name;
  std::string data;
};

inline std::vector<uint8_t> FakeArchive(const std::vector<TFakeEntry>& entries, std::string_view magic = "FAKE") {
  TMemoryStream st;
  st.WriteBuffer(magic.data(), static_cast<int64_t>(magic.size()));
  WriteInt(st, static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    WriteInt(st, static_cast<uint16_t>(e.path.size()));
    st.WriteBuffer(e.path.data(), static_cast<int64_t>(e.path.size()));
    WriteInt(st, static_cast<uint16_t>(e.name.size()));
    st.WriteBuffer(e.name.data(), static_cast<int64_t>(e.name.size()));
    WriteInt(st, static_cast<uint32_t>(e.data.size()));
    st.WriteBuffer(e.data.data(), static_cast<int64_t>(e.data.size()));
  }
  return st.Data();
}

inline std::string ReadString(TStream& st, size_t n) {
  std::string s(n, '\0');
  st.ReadBuffer(s.data(), static_cast<int64_t>(n));
  return s;
}

class TFakeVolume : public TSFSVolume {
 public:
  using TSFSVolume::TSFSVolume;
  void ReadDirectory() override {
    TStream& st = *FFileStream;
    st.Seek(4, TSeekOrigin::Beginning);
    const uint16_t count = ReadWord(st);
    for (uint16_t i = 0; i < count; ++i) {
      TSFSFileInfo& f = AddFile();
      f.FPath = ReadString(st, ReadWord(st));
      f.FName = ReadString(st, ReadWord(st));
      f.FSize = ReadLongWord(st);
      f.FOfs = st.Position();
      st.Seek(f.FSize, TSeekOrigin::Current);
    }
  }
  std::unique_ptr<TStream> OpenFileByIndex(int32_t index) override {
    const TSFSFileInfo* f = GetFile(index);
    if (f == nullptr) return nullptr;
    return std::make_unique<TSFSPartialStream>(*FFileStream, f->FOfs, f->FSize);
  }
};

// Counters shared by all fake factories of a test (reset by the fixture).
struct TFakeStats {
  int produced = 0;
  int recycled = 0;
  std::vector<std::string> fileNames;  // as given to Produce
};
inline TFakeStats& FakeStats() {
  static TFakeStats stats;
  return stats;
}

// Kind 0: magic "FAKE", prefix "fake"; kind 1: magic "OTHR", prefix "othr"; distinct classes so
// that registering both is no duplicate.
template <int Kind>
class TFakeFactory final : public TSFSVolumeFactory {
 public:
  static constexpr std::string_view kMagic = Kind == 0 ? "FAKE" : "OTHR";
  static constexpr std::string_view kPrefix = Kind == 0 ? "fake" : "othr";

  bool IsMyVolumePrefix(std::string_view prefix) override { return StrEquCI1251(prefix, kPrefix); }
  std::unique_ptr<TSFSVolume> Produce(std::string_view, const std::string& fileName, TStream& st) override {
    char magic[4];
    if (st.Read(magic, 4) != 4 || std::string_view(magic, 4) != kMagic) {
      st.Seek(0, TSeekOrigin::Beginning);
      return nullptr;
    }
    st.Seek(0, TSeekOrigin::Beginning);
    auto vol = std::make_unique<TFakeVolume>(fileName, &st);
    vol->DoDirectoryRead();
    ++FakeStats().produced;
    FakeStats().fileNames.push_back(fileName);
    return vol;
  }
  void Recycle(std::unique_ptr<TSFSVolume> vol) override {
    ++FakeStats().recycled;
    vol.reset();
  }
};

// A factory whose Produce always fails; the registry must go on with the next one.
class TThrowingFactory final : public TSFSVolumeFactory {
 public:
  bool IsMyVolumePrefix(std::string_view) override { return true; }
  std::unique_ptr<TSFSVolume> Produce(std::string_view, const std::string&, TStream& st) override {
    st.Seek(3, TSeekOrigin::Beginning);  // a careless factory; the registry rewinds for the next
    throw ESFSError("broken factory");
  }
};

}  // namespace pakmill::testing
