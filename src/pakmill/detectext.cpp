#include "pakmill/detectext.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "pakmill/extension.h"

namespace pakmill {

namespace {

// Every signature below fits in this many bytes; shorter entries are never read.
constexpr int64_t kMinDetectSize = 16;
// An ID3v1 tag fills the last 128 bytes of an MP3 file; the LAME scan covers the first 128.
constexpr size_t kTagSize = 128;

bool HasAt(std::span<const uint8_t> d, size_t at, std::string_view sig) {
  return at <= d.size() && d.size() - at >= sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

bool IsTextByte(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c != 0x7F); }

// Reads exactly `size` bytes from the stream's position. The block grows with the data the
// stream actually delivers, so a size that a damaged directory overstates fails on the short
// read instead of allocating the whole claim first.
std::vector<uint8_t> ReadEntry(TStream& st, int64_t size) {
  constexpr int64_t kFirstChunk = int64_t{1} << 20;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(std::min(size, kFirstChunk)));
  int64_t done = 0;
  while (done < size) {
    const int64_t want = std::min(size - done, std::max(kFirstChunk, done));
    data.resize(static_cast<size_t>(done + want));
    st.ReadBuffer(data.data() + done, want);
    done += want;
  }
  return data;
}

}  // namespace

namespace detect::internal {

std::string DetectExtOfData(std::span<const uint8_t> d) {
  if (d.size() < static_cast<size_t>(kMinDetectSize)) return {};
  if (HasAt(d, 0, "Extended Module:")) return ".xm";
  // A nested legacy archive is named ".wad" (the animated-texture converter looks for that).
  if (HasAt(d, 0, std::string_view("KVWAD\x01", 6))) return ".wad";
  if (HasAt(d, 0, std::string_view("MAP\x01", 4))) return ".kvmap";
  if (HasAt(d, 0, "MThd")) return ".mid";
  if (HasAt(d, 0, "RIFF") && HasAt(d, 8, "WAVE")) return ".wav";
  // The LAME encoder's info tag sits in the first frame: "\x04LAME3" within the first 128 bytes.
  for (size_t i = 0; i + 6 <= std::min(d.size(), kTagSize); ++i) {
    if (HasAt(d, i, std::string_view("\x04LAME3", 6))) return ".mp3";
  }
  if (HasAt(d, 0, "ID3") && d[3] <= 4) return ".mp3";
  if (d.size() > kTagSize && HasAt(d, d.size() - kTagSize, "TAG")) return ".mp3";
  if (std::string e = DetermineMemoryFormat(d); !e.empty()) return "." + e;
  if (d.size() > static_cast<size_t>(kMinDetectSize) && std::all_of(d.begin(), d.end(), IsTextByte)) return ".txt";
  return {};
}

}  // namespace detect::internal

std::string DetectExt(std::string_view name, TStream& stream) {
  std::string result(name);
  if (!GetExt(name).empty()) return result;
  const int64_t size = stream.Size() - stream.Position();
  if (size < kMinDetectSize) return result;
  imaging::CheckBudget(size);
  const std::vector<uint8_t> data = ReadEntry(stream, size);
  result += detect::internal::DetectExtOfData(data);
  return result;
}

}  // namespace pakmill
