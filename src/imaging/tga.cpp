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

// The 18-byte file header and what follows from it.
struct TTgaHeader {
  uint8_t IdLength = 0, MapType = 0, MapBits = 0, Depth = 0;
  uint16_t MapFirst = 0, MapLength = 0;
  int32_t Width = 0, Height = 0;
  int AttributeBits = 0;
  bool RightToLeft = false, TopDown = false, Rle = false;
  TImageFormat Format = ifUnknown;
  size_t PixelBytes = 0;
};

// Reads the header; false for an image type, depth or colour map this loader does not read.
bool ReadHeader(TBytes d, TTgaHeader& h) {
  if (d.size() < kHeaderSize) return false;
  h.IdLength = d[0];
  h.MapType = d[1];
  const uint8_t type = d[2];
  h.MapFirst = GetLE16(&d[3]);
  h.MapLength = GetLE16(&d[5]);
  h.MapBits = d[7];
  h.Width = GetLE16(&d[12]);
  h.Height = GetLE16(&d[14]);
  h.Depth = d[16];
  const uint8_t descriptor = d[17];
  h.AttributeBits = descriptor & 0x0F;
  h.RightToLeft = (descriptor & 0x10) != 0;
  h.TopDown = (descriptor & 0x20) != 0;

  h.Rle = type >= 9;
  const int kind = h.Rle ? type - 8 : type;  // 1 colour-mapped, 2 truecolour, 3 grey
  if (kind < 1 || kind > 3 || h.Width == 0 || h.Height == 0 || h.MapType > 1) return false;
  if (kind == 1) {
    if (h.Depth != 8 || h.MapType != 1) return false;
    h.Format = ifIndex8;
  } else if (kind == 2) {
    switch (h.Depth) {
      case 15: h.Format = ifX1R5G5B5; break;
      case 16: h.Format = h.AttributeBits >= 1 ? ifA1R5G5B5 : ifX1R5G5B5; break;
      case 24: h.Format = ifR8G8B8; break;
      case 32: h.Format = h.AttributeBits == 8 ? ifA8R8G8B8 : ifX8R8G8B8; break;
      default: return false;
    }
  } else {
    switch (h.Depth) {
      case 8: h.Format = ifGray8; break;
      case 16: h.Format = ifA8Gray8; break;  // grey and alpha bytes
      default: return false;
    }
  }
  h.PixelBytes = (h.Depth + 7u) / 8u;
  if (h.MapType == 1 && h.MapBits != 15 && h.MapBits != 16 && h.MapBits != 24 && h.MapBits != 32) return false;
  return true;
}

// The colour map's entries into the palette of a colour-mapped image; the rest stay opaque black.
void ReadPalette(TBytes d, const TTgaHeader& h, size_t mapAt, TImageData& image) {
  for (auto& c : image.Palette) c = {0, 0, 0, 255};
  const size_t entryBytes = (h.MapBits + 7u) / 8u;
  for (size_t i = 0; i < h.MapLength && h.MapFirst + i < 256; ++i) {
    image.Palette[h.MapFirst + i] = MapEntry(&d[mapAt + i * entryBytes], h.MapBits, h.AttributeBits > 0);
  }
}

// File order to ours: rows bottom-up unless the origin is at the top, columns right-to-left
// when the origin is at the right. 15/16-bit words are already our X1R5G5B5/A1R5G5B5 and
// 24/32-bit pixels our B, G, R(, A) bytes.
void PlaceRows(const TTgaHeader& h, const uint8_t* pixels, TImageData& image) {
  const size_t pixelBytes = h.PixelBytes;
  const size_t rowBytes = static_cast<size_t>(h.Width) * pixelBytes;
  for (int32_t fy = 0; fy < h.Height; ++fy) {
    const uint8_t* s = pixels + static_cast<size_t>(fy) * rowBytes;
    uint8_t* out = image.Row(h.TopDown ? fy : h.Height - 1 - fy);
    if (!h.RightToLeft) {
      std::memcpy(out, s, rowBytes);
    } else {
      for (int32_t x = 0; x < h.Width; ++x) {
        std::memcpy(out + static_cast<size_t>(h.Width - 1 - x) * pixelBytes, s + static_cast<size_t>(x) * pixelBytes,
                    pixelBytes);
      }
    }
  }
  if (image.Format == ifX8R8G8B8) {
    for (size_t i = 3; i < image.Bits.size(); i += 4) image.Bits[i] = 255;
  }
}

}  // namespace

bool LoadTga(TBytes d, TImagingState&, bool, std::vector<TImageData>& images) {
  TTgaHeader h;
  if (!ReadHeader(d, h)) return false;

  // The image ID, the colour map, then the pixels.
  size_t pos = kHeaderSize + h.IdLength;
  const size_t mapBytes = h.MapType == 1 ? size_t{h.MapLength} * ((h.MapBits + 7u) / 8u) : 0;
  if (pos + mapBytes > d.size()) return false;
  const size_t mapAt = pos;
  pos += mapBytes;

  const size_t total = static_cast<size_t>(h.Width) * static_cast<size_t>(h.Height) * h.PixelBytes;
  if (h.Rle) {
    // A packet of 1 + pixelBytes bytes stands for at most 128 pixels.
    const size_t available = d.size() - pos;
    if (total / h.PixelBytes > available * 128) return false;
  } else if (d.size() - pos < total) {
    return false;
  }

  TImageData image;
  if (!NewImage(h.Width, h.Height, h.Format, image)) return false;
  if (h.Format == ifIndex8) ReadPalette(d, h, mapAt, image);

  std::vector<uint8_t> decoded;
  const uint8_t* pixels = nullptr;
  if (h.Rle) {
    CheckMemoryBudget(static_cast<int64_t>(total));
    decoded.resize(total);
    if (!DecodeRle(d, pos, h.PixelBytes, decoded)) return false;
    pixels = decoded.data();
  } else {
    pixels = &d[pos];
  }
  PlaceRows(h, pixels, image);
  images.push_back(std::move(image));
  return true;
}

}  // namespace pakmill::imaging
