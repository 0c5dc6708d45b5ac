// Truevision Targa: types 1, 2, 3 (colour-mapped, truecolour, grey) and their RLE forms 9, 10,
// 11; 8/15/16/24/32-bit pixels; colour maps of 15/16/24/32-bit entries (kept indexed); both
// vertical and horizontal origins. The descriptor's attribute bits say whether alpha is real:
// 16-bit with an attribute bit -> A1R5G5B5, 32-bit with 8 attribute bits -> A8R8G8B8, otherwise
// the X formats.
#include <algorithm>
#include <cstring>

#include "imaging/codec.h"
#include "shared/utils.h"

namespace pakmill::imaging {

namespace {

constexpr size_t kHeaderSize = 18;

TColor32Rec MapEntry(const uint8_t* e, int bits, bool alpha) {
  switch (bits) {
    case 15:
    case 16: {
      const uint32_t v = GetLE16(e);
      auto five = [](uint32_t x) { return static_cast<uint8_t>((x << 3) | (x >> 2)); };
      const uint8_t a = (bits == 16 && alpha) ? ((v & 0x8000) ? 255 : 0) : 255;
      return {five(v & 31), five((v >> 5) & 31), five((v >> 10) & 31), a};
    }
    case 24: return {e[0], e[1], e[2], 255};
    default: return {e[0], e[1], e[2], alpha ? e[3] : uint8_t{255}};
  }
}

// Unpacks RLE packets into exactly out.size() bytes of pixels. Packets may cross rows; a packet
// that would run past the image, or data that ends early, is a failure.
bool DecodeRle(TBytes src, size_t pos, size_t pixelBytes, std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos >= src.size()) return false;
    const uint8_t h = src[pos++];
    const size_t count = (h & 0x7Fu) + 1u;
    const size_t bytes = count * pixelBytes;
    if (bytes > out.size() - done) return false;
    if (h & 0x80) {
      if (src.size() - pos < pixelBytes) return false;
      for (size_t i = 0; i < count; ++i) std::memcpy(&out[done + i * pixelBytes], &src[pos], pixelBytes);
      pos += pixelBytes;
    } else {
      if (src.size() - pos < bytes) return false;
      std::memcpy(&out[done], &src[pos], bytes);
      pos += bytes;
    }
    done += bytes;
  }
  return true;
}

}  // namespace

bool LoadTga(TBytes d, TImagingState&, bool, std::vector<TImageData>& images) {
  if (d.size() < kHeaderSize) return false;
  const uint8_t idLength = d[0], mapType = d[1], type = d[2];
  const uint16_t mapFirst = GetLE16(&d[3]), mapLength = GetLE16(&d[5]);
  const uint8_t mapBits = d[7];
  const int32_t width = GetLE16(&d[12]), height = GetLE16(&d[14]);
  const uint8_t depth = d[16], descriptor = d[17];
  const int attributeBits = descriptor & 0x0F;
  const bool rightToLeft = (descriptor & 0x10) != 0;
  const bool topDown = (descriptor & 0x20) != 0;

  const bool rle = type >= 9;
  const int kind = rle ? type - 8 : type;  // 1 colour-mapped, 2 truecolour, 3 grey
  if (kind < 1 || kind > 3 || width == 0 || height == 0 || mapType > 1) return false;

  TImageFormat format = ifUnknown;
  if (kind == 1) {
    if (depth != 8 || mapType != 1) return false;
    format = ifIndex8;
  } else if (kind == 2) {
    switch (depth) {
      case 15: format = ifX1R5G5B5; break;
      case 16: format = attributeBits >= 1 ? ifA1R5G5B5 : ifX1R5G5B5; break;
      case 24: format = ifR8G8B8; break;
      case 32: format = attributeBits == 8 ? ifA8R8G8B8 : ifX8R8G8B8; break;
      default: return false;
    }
  } else {
    switch (depth) {
      case 8: format = ifGray8; break;
      case 16: format = ifA8Gray8; break;  // grey and alpha bytes
      default: return false;
    }
  }
  const size_t pixelBytes = (depth + 7u) / 8u;

  size_t pos = kHeaderSize + idLength;
  size_t mapBytes = 0;
  if (mapType == 1) {
    if (mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32) return false;
    mapBytes = size_t{mapLength} * ((mapBits + 7u) / 8u);
  }
  if (pos + mapBytes > d.size()) return false;
  const size_t mapAt = pos;
  pos += mapBytes;

  const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height) * pixelBytes;
  if (rle) {
    // A packet of 1 + pixelBytes bytes stands for at most 128 pixels.
    const size_t available = d.size() - pos;
    if (total / pixelBytes > available * 128) return false;
  } else if (d.size() - pos < total) {
    return false;
  }

  TImageData image;
  if (!NewImage(width, height, format, image)) return false;
  if (format == ifIndex8) {
    for (auto& c : image.Palette) c = {0, 0, 0, 255};
    const size_t entryBytes = (mapBits + 7u) / 8u;
    for (size_t i = 0; i < mapLength && mapFirst + i < 256; ++i) {
      image.Palette[mapFirst + i] = MapEntry(&d[mapAt + i * entryBytes], mapBits, attributeBits > 0);
    }
  }

  std::vector<uint8_t> decoded;
  const uint8_t* pixels = nullptr;
  if (rle) {
    CheckMemoryBudget(static_cast<int64_t>(total));
    decoded.resize(total);
    if (!DecodeRle(d, pos, pixelBytes, decoded)) return false;
    pixels = decoded.data();
  } else {
    pixels = &d[pos];
  }

  // File order to ours: rows bottom-up unless the origin is at the top, columns right-to-left
  // when the origin is at the right. 15/16-bit words are already our X1R5G5B5/A1R5G5B5 and
  // 24/32-bit pixels our B, G, R(, A) bytes.
  const size_t rowBytes = static_cast<size_t>(width) * pixelBytes;
  for (int32_t fy = 0; fy < height; ++fy) {
    const uint8_t* s = pixels + static_cast<size_t>(fy) * rowBytes;
    uint8_t* out = image.Row(topDown ? fy : height - 1 - fy);
    if (!rightToLeft) {
      std::memcpy(out, s, rowBytes);
    } else {
      for (int32_t x = 0; x < width; ++x) {
        std::memcpy(out + static_cast<size_t>(width - 1 - x) * pixelBytes, s + static_cast<size_t>(x) * pixelBytes,
                    pixelBytes);
      }
    }
  }
  if (format == ifX8R8G8B8) {
    for (size_t i = 3; i < image.Bits.size(); i += 4) image.Bits[i] = 255;
  }
  images.push_back(std::move(image));
  return true;
}

}  // namespace pakmill::imaging
