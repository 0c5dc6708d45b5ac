// Loader of the Portable Float Map: "PF" (colour) or "Pf" (grey), width, height and a scale
// factor as text, then 32-bit floats with the bottom row first. The sign of the scale gives the
// byte order (negative: little-endian); its magnitude is a unit hint that we do not apply, so the
// samples come out as they were written.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "imaging/codec.h"
#include "shared/compat.h"

namespace pakmill::imaging {

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct TPfmHeader {
  bool Color = false;
  uint32_t Width = 0, Height = 0;
  bool LittleEndian = false;
};

// One whitespace-separated header token, bounded so that a hostile header cannot make it long.
bool NextToken(TBytes d, size_t& pos, std::string_view& token) {
  while (pos < d.size() && IsSpace(d[pos])) ++pos;
  const size_t start = pos;
  while (pos < d.size() && !IsSpace(d[pos]) && pos - start < 64) ++pos;
  if (pos == start || pos >= d.size() || !IsSpace(d[pos])) return false;
  token = std::string_view(reinterpret_cast<const char*>(d.data()) + start, pos - start);
  return true;
}

bool ParseDimension(std::string_view t, uint32_t& v) {
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() && v >= 1 && v <= 0x7FFFFFFF;
}

bool ParseHeader(TBytes d, size_t& pos, TPfmHeader& h) {
  if (d.size() < 3 || d[0] != 'P' || (d[1] != 'F' && d[1] != 'f') || !IsSpace(d[2])) return false;
  h.Color = d[1] == 'F';
  pos = 2;
  std::string_view w, ht, s;
  if (!NextToken(d, pos, w) || !NextToken(d, pos, ht) || !NextToken(d, pos, s)) return false;
  if (!ParseDimension(w, h.Width) || !ParseDimension(ht, h.Height)) return false;
  double scale = 0;
  const auto [end, ec] = FromChars(s.data(), s.data() + s.size(), scale);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(scale)) return false;
  h.LittleEndian = std::signbit(scale);
  ++pos;  // the single whitespace byte that ends the header
  return true;
}

}  // namespace

bool LoadPfm(TBytes data, TImagingState&, bool, std::vector<TImageData>& images) {
  TPfmHeader h;
  size_t pos = 0;
  if (!ParseHeader(data, pos, h)) return false;
  const uint64_t channels = h.Color ? 3 : 1;
  const uint64_t rowBytes = static_cast<uint64_t>(h.Width) * channels * 4;
  if (rowBytes > (data.size() - pos) / h.Height) return false;

  TImageData img;
  if (!NewImage(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height),
                h.Color ? ifR32G32B32F : ifR32F, img)) {
    return false;
  }
  const bool swap = h.LittleEndian != (std::endian::native == std::endian::little);
  for (uint32_t y = 0; y < h.Height; ++y) {
    const uint8_t* src = data.data() + pos + static_cast<size_t>(h.Height - 1 - y) * rowBytes;
    uint8_t* row = img.Row(static_cast<int32_t>(y));
    for (uint32_t x = 0; x < h.Width; ++x) {
      for (uint64_t i = 0; i < channels; ++i, src += 4) {
        uint32_t bits;
        std::memcpy(&bits, src, 4);
        if (swap) bits = __builtin_bswap32(bits);
        // File order is R, G, B; ours is B, G, R.
        const uint64_t slot = channels == 3 ? 2 - i : 0;
        std::memcpy(row + (x * channels + slot) * 4, &bits, 4);
      }
    }
  }
  images.push_back(std::move(img));
  return true;
}

}  // namespace pakmill::imaging
