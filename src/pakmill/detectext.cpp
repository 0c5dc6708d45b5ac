#include "pakmill/detectext.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/extension.h"
#include "shared/membudget.h"

namespace pakmill {

namespace {

// Every signature below fits in this many bytes; shorter entries are never read.
constexpr int64_t kMinDetectSize = 16;
// An ID3v1 tag fills the last 128 bytes of an MP3 file; the LAME scan covers the first 128.
constexpr size_t kTagSize = 128;

bool HasAt(std::span<const uint8_t> d, size_t at, std::string_view sig) {
  return at <= d.size() && d.size() - at >= sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

// Tab, line feed, carriage return and every byte from 0x20 up except DEL; bytes from 0x80 up
// are Windows-1251 letters. Checked block by block without branches, so the compiler can
// vectorise the inner loop; a large binary entry is usually refused in its first block.
bool IsText(std::span<const uint8_t> d) {
  constexpr size_t kBlock = 4096;
  for (size_t at = 0; at < d.size(); at += kBlock) {
    const size_t end = std::min(d.size(), at + kBlock);
    unsigned bad = 0;
    for (size_t i = at; i < end; ++i) {
      const uint8_t c = d[i];
      bad |= static_cast<unsigned>((c < 0x20) & (c != 0x09) & (c != 0x0A) & (c != 0x0D)) | static_cast<unsigned>(c == 0x7F);
    }
    if (bad != 0) return false;
  }
  return true;
}

// Reads exactly `size` bytes from the stream's position. Up to kUpFront bytes are allocated at
// once; beyond that the block doubles as the stream actually delivers data, so a size that a
// damaged directory overstates fails on the short read instead of allocating the whole claim.
std::vector<uint8_t> ReadEntry(TStream& st, int64_t size) {
  constexpr int64_t kUpFront = int64_t{64} << 20;
  std::vector<uint8_t> data;
  int64_t done = 0;
  while (done < size) {
    const int64_t next = std::min(size, std::max(kUpFront, 2 * done));
    data.resize(static_cast<size_t>(next));
    st.ReadBuffer(data.data() + done, next - done);
    done = next;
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
  if (d.size() > static_cast<size_t>(kMinDetectSize) && IsText(d)) return ".txt";
  return {};
}

}  // namespace detect::internal

bool DetectReadsData(std::string_view name, int64_t size) { return size >= kMinDetectSize && GetExt(name).empty(); }

std::string DetectExt(std::string_view name, std::span<const uint8_t> data) {
  std::string result(name);
  if (DetectReadsData(name, static_cast<int64_t>(data.size()))) result += detect::internal::DetectExtOfData(data);
  return result;
}

std::string DetectExt(std::string_view name, TStream& stream) {
  std::string result(name);
  if (!GetExt(name).empty()) return result;
  const int64_t size = stream.Size() - stream.Position();
  if (!DetectReadsData(name, size)) return result;
  CheckMemoryBudget(size);
  const std::vector<uint8_t> data = ReadEntry(stream, size);
  result += detect::internal::DetectExtOfData(data);
  return result;
}

}  // namespace pakmill
