// Radiance RGBE loader: flat scanlines, old-style run-length records and new-style per-channel
// run-length scanlines, in the standard "-Y h +X w" orientation, as R32G32B32F.
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

constexpr int32_t kMaxDimension = 65535;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

class THdrReader {
 public:
  explicit THdrReader(TBytes data) : FData(data) {}

  // The text header up to the blank line and the resolution line after it.
  bool ReadHeader(int32_t& width, int32_t& height) {
    std::string_view line;
    if (!ReadLine(line)) return false;
    if (line != "#?RADIANCE" && line != "#?RGBE") return false;
    for (;;) {
      if (!ReadLine(line)) return false;
      if (line.empty()) break;
      if (line.starts_with("FORMAT=") && line != "FORMAT=32-bit_rle_rgbe") return false;
    }
    if (!ReadLine(line)) return false;
    // Only the usual orientation: rows from the top, pixels from the left.
    long h = 0, w = 0;
    if (!ParseResolution(line, h, w)) return false;
    if (w < 1 || h < 1 || w > kMaxDimension || h > kMaxDimension) return false;
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    return true;
  }

  // One scanline of `width` RGBE pixels into `out`; false for damaged or missing data.
  bool ReadScanline(uint8_t* out, int32_t width) {
    if (Left() < 4) return false;
    const uint8_t* p = FData.data() + FPos;
    const bool newStyle = width >= 8 && width <= 0x7FFF && p[0] == 2 && p[1] == 2 && !(p[2] & 0x80);
    if (!newStyle) return ReadOldScanline(out, width);
    if (((p[2] << 8) | p[3]) != width) return false;
    FPos += 4;
    // Each channel separately: a count above 128 is a run of the next byte, else literal bytes.
    for (int ch = 0; ch < 4; ++ch) {
      int32_t x = 0;
      while (x < width) {
        if (Left() < 1) return false;
        int count = FData[FPos++];
        if (count > 128) {
          count -= 128;
          if (count > width - x || Left() < 1) return false;
          const uint8_t v = FData[FPos++];
          for (int i = 0; i < count; ++i) out[4 * (x + i) + ch] = v;
        } else {
          if (count == 0 || count > width - x || Left() < static_cast<size_t>(count)) return false;
          for (int i = 0; i < count; ++i) out[4 * (x + i) + ch] = FData[FPos++];
        }
        x += count;
      }
    }
    FPrevValid = true;
    std::memcpy(FPrev, out + 4 * (width - 1), 4);
    return true;
  }

  size_t Left() const { return FData.size() - FPos; }

 private:
  bool ReadLine(std::string_view& line) {
    const size_t limit = std::min(FData.size(), kMaxHeaderBytes);
    size_t end = FPos;
    while (end < limit && FData[end] != '\n') ++end;
    if (end >= limit) return false;
    line = std::string_view(reinterpret_cast<const char*>(FData.data()) + FPos, end - FPos);
    if (line.ends_with('\r')) line.remove_suffix(1);  // files that went through a Windows editor
    FPos = end + 1;
    return true;
  }

  static bool ParseResolution(std::string_view line, long& h, long& w) {
    auto number = [&](std::string_view& s, long& v) {
      size_t i = 0;
      v = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v <= kMaxDimension) v = v * 10 + (s[i++] - '0');
      if (i == 0) return false;
      s.remove_prefix(i);
      return true;
    };
    if (!line.starts_with("-Y ")) return false;
    line.remove_prefix(3);
    if (!number(line, h) || !line.starts_with(" +X ")) return false;
    line.remove_prefix(4);
    if (!number(line, w)) return false;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
    return line.empty();
  }

  // Flat pixels and the old run records (1, 1, 1, n): repeat the previous pixel n times, the
  // count growing by a factor of 256 with each further record in a row.
  bool ReadOldScanline(uint8_t* out, int32_t width) {
    int32_t x = 0;
    int shift = 0;
    while (x < width) {
      if (Left() < 4) return false;
      const uint8_t* p = FData.data() + FPos;
      FPos += 4;
      if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
        if (!FPrevValid || shift > 24) return false;
        const uint64_t count = static_cast<uint64_t>(p[3]) << shift;
        if (count > static_cast<uint64_t>(width - x)) return false;
        for (uint64_t i = 0; i < count; ++i, ++x) std::memcpy(out + 4 * x, FPrev, 4);
        shift += 8;
      } else {
        std::memcpy(out + 4 * x, p, 4);
        std::memcpy(FPrev, p, 4);
        FPrevValid = true;
        ++x;
        shift = 0;
      }
    }
    return true;
  }

  TBytes FData;
  size_t FPos = 0;
  uint8_t FPrev[4] = {};
  bool FPrevValid = false;
};

}  // namespace

bool LoadHdr(TBytes data, TImagingState&, bool, std::vector<TImageData>& images) {
  THdrReader reader(data);
  int32_t width = 0, height = 0;
  if (!reader.ReadHeader(width, height)) return false;
  // Every scanline takes at least four bytes, whatever its encoding.
  if (reader.Left() / 4 < static_cast<size_t>(height)) return false;
  const int64_t rowBytes = int64_t{width} * 12;
  CheckMemoryBudget(rowBytes * height);

  // Rows are appended as they decode, so a header that promises more than the data holds costs
  // no more memory than the data really expands to.
  TImageData image;
  image.Width = width;
  image.Height = height;
  image.Format = ifR32G32B32F;
  // Reserve at once what flat or lightly compressed data plausibly decodes to.
  const int64_t total = rowBytes * height;
  if (total / 16 <= static_cast<int64_t>(reader.Left())) image.Bits.reserve(static_cast<size_t>(total));
  // Mantissa times 2^(e - 136), exact in a float; exponent 0 is black.
  static const auto kScale = [] {
    std::array<float, 256> t{};
    for (int e = 1; e < 256; ++e) t[e] = std::ldexp(1.0f, e - (128 + 8));
    return t;
  }();
  std::vector<uint8_t> rgbe(static_cast<size_t>(width) * 4);
  for (int32_t y = 0; y < height; ++y) {
    if (!reader.ReadScanline(rgbe.data(), width)) return false;
    const size_t at = image.Bits.size();
    image.Bits.resize(at + static_cast<size_t>(rowBytes));
    uint8_t* row = image.Bits.data() + at;
    for (int32_t x = 0; x < width; ++x, row += 12) {
      const uint8_t* p = &rgbe[4 * static_cast<size_t>(x)];
      const float f = kScale[p[3]];
      const float bgr[3] = {p[2] * f, p[1] * f, p[0] * f};
      std::memcpy(row, bgr, sizeof bgr);
    }
  }
  images.push_back(std::move(image));
  return true;
}

}  // namespace pakmill::imaging
