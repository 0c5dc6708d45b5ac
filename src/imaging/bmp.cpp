// Windows and OS/2 bitmaps: core (12), info (40), Adobe (52, 56), OS/2 2.x (64), v4 (108) and
// v5 (124) headers; 1/4/8-bit palettes (kept indexed), RLE4/RLE8, 16-bit 5-5-5/5-6-5 and
// bit-field masks, 24 and 32 bits with or without alpha; bottom-up and top-down rows; the
// resolution in pixels per metre as metadata.
#include <algorithm>
#include <bit>
#include <cstring>

#include "imaging/codec.h"
#include "shared/utils.h"

namespace pakmill::imaging {

namespace {

enum : uint32_t { kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6 };

struct TBmpInfo {
  int32_t Width = 0, Height = 0;
  bool TopDown = false;
  int Bpp = 0;
  uint32_t Compression = kBiRgb;
  int32_t PpmX = 0, PpmY = 0;
  uint32_t ColorsUsed = 0;
  uint32_t Mask[4] = {0, 0, 0, 0};  // R, G, B, A
  bool HasMasks = false;
};

// One channel of a bit-field mask: where it sits and how wide it is.
struct TField {
  uint32_t Mask = 0;
  int Shift = 0, Bits = 0;
  explicit TField(uint32_t mask) : Mask(mask) {
    if (mask == 0) return;
    Shift = std::countr_zero(mask);
    Bits = std::popcount(mask >> Shift);
    if (Bits > 16) {  // keep the top 16 bits of an unusually wide field
      Shift += Bits - 16;
      Bits = 16;
    }
  }
  uint8_t Get8(uint32_t v) const {
    if (Bits == 0) return 0;
    const uint32_t x = (v >> Shift) & ((1u << Bits) - 1);
    if (Bits >= 8) return static_cast<uint8_t>(x >> (Bits - 8));
    uint32_t r = x << (8 - Bits);  // widen by bit replication
    for (int have = Bits; have < 8; have += Bits) r |= r >> Bits;
    return static_cast<uint8_t>(r);
  }
};

bool ReadInfo(TBytes d, TBmpInfo& info, size_t& paletteAt, int& paletteEntryBytes) {
  if (d.size() < 18) return false;
  const uint32_t headerSize = GetLE32(&d[14]);
  switch (headerSize) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return false;
  }
  if (d.size() < 14 + size_t{headerSize}) return false;
  const uint8_t* h = &d[14];
  paletteAt = 14 + headerSize;
  if (headerSize == 12) {
    info.Width = GetLE16(h + 4);
    info.Height = GetLE16(h + 6);
    info.Bpp = GetLE16(h + 10);
    paletteEntryBytes = 3;
  } else {
    info.Width = static_cast<int32_t>(GetLE32(h + 4));
    info.Height = static_cast<int32_t>(GetLE32(h + 8));
    info.Bpp = GetLE16(h + 14);
    info.Compression = GetLE32(h + 16);
    info.PpmX = static_cast<int32_t>(GetLE32(h + 24));
    info.PpmY = static_cast<int32_t>(GetLE32(h + 28));
    info.ColorsUsed = GetLE32(h + 32);
    paletteEntryBytes = 4;
    if (headerSize == 64 && info.Compression > kBiRle4) return false;  // OS/2 Huffman and RLE24
    if (info.Compression == kBiBitfields || info.Compression == kBiAlphaBitfields) {
      // The masks sit right after the 40 bytes of the info fields: inside a larger header, or
      // following a 40-byte one.
      int masks = info.Compression == kBiAlphaBitfields || headerSize >= 56 ? 4 : 3;
      constexpr size_t at = 14 + 40;
      if (headerSize == 40) paletteAt += 4 * size_t(masks);
      if (headerSize == 52 && masks == 4) paletteAt += 4;
      if (d.size() < at + 4 * size_t(masks)) return false;
      for (int i = 0; i < masks; ++i) info.Mask[i] = GetLE32(&d[at + 4 * size_t(i)]);
      info.HasMasks = true;
    } else if (info.Bpp == 32) {
      // The fourth byte of BI_RGB 32-bit data is alpha in files of many writers; when it is zero
      // everywhere the image is opaque (see below).
      info.Mask[3] = 0xFF000000u;
    }
  }
  if (info.Width <= 0 || info.Height == 0 || info.Height == INT32_MIN) return false;
  info.TopDown = info.Height < 0;
  info.Height = info.TopDown ? -info.Height : info.Height;
  switch (info.Bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
  }
  switch (info.Compression) {
    case kBiRgb: break;
    case kBiRle8: if (info.Bpp != 8) return false; break;
    case kBiRle4: if (info.Bpp != 4) return false; break;
    case kBiBitfields:
    case kBiAlphaBitfields: if (info.Bpp != 16 && info.Bpp != 32) return false; break;
    default: return false;  // embedded JPEG/PNG and others
  }
  return true;
}

// Decodes RLE8/RLE4 into an index image stored top row first. False when the data ends early or
// a run or a move would leave the image.
bool DecodeRle(TBytes src, const TBmpInfo& info, TImageData& image) {
  const bool rle4 = info.Compression == kBiRle4;
  const int32_t w = info.Width, h = info.Height;
  int32_t x = 0, y = 0;  // y counts rows in file order
  size_t p = 0;
  auto put = [&](uint8_t index) {
    if (x < w) image.Row(info.TopDown ? y : h - 1 - y)[x] = index;
    ++x;  // pixels beyond the row end are dropped, never wrapped
  };
  while (true) {
    if (p + 2 > src.size()) return y >= h;  // no end marker: fine only when every row is there
    const uint8_t count = src[p], value = src[p + 1];
    p += 2;
    if (count > 0) {
      if (y >= h) return false;
      for (int i = 0; i < count; ++i) put(rle4 ? ((i & 1) ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return true;
    } else if (value == 2) {  // delta
      if (p + 2 > src.size()) return false;
      x += src[p];
      y += src[p + 1];
      p += 2;
      if (y > h || (y == h && x > 0)) return false;
    } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
      const size_t bytes = rle4 ? (value + 1u) / 2u : value;
      if (p + bytes > src.size() || y >= h) return false;
      for (int i = 0; i < value; ++i) put(rle4 ? ((i & 1) ? src[p + i / 2] & 15 : src[p + i / 2] >> 4) : src[p + i]);
      p += (bytes + 1) & ~size_t{1};
    }
  }
}

// Bytes per stored row: rows are padded to 32 bits.
int64_t StrideOf(const TBmpInfo& info) { return ((int64_t{info.Width} * info.Bpp + 31) / 32) * 4; }

bool IsRle(const TBmpInfo& info) { return info.Compression == kBiRle8 || info.Compression == kBiRle4; }

// Whether the pixel data can hold the image the header claims, checked before any allocation.
bool PixelsFit(const TBmpInfo& info, TBytes pixels) {
  const int32_t w = info.Width, h = info.Height;
  if (IsRle(info)) {
    // A 2-byte run describes at most 255 pixels.
    return int64_t{w} * h <= static_cast<int64_t>(pixels.size()) * 128 + 4096;
  }
  const int64_t lastRow = (int64_t{w} * info.Bpp + 7) / 8;  // the last row may lack its padding
  const int64_t size = static_cast<int64_t>(pixels.size());
  return lastRow <= size && (h <= 1 || StrideOf(info) <= (size - lastRow) / (h - 1));
}

// Our pixel format for the file's, and how a 16- or 32-bit pixel maps onto it.
struct TPixelLayout {
  TImageFormat Format = ifUnknown;
  TField R{0}, G{0}, B{0}, A{0};
  bool FastCopy = false;  // a stored row is a row of ours as it stands
};

// Fills in the default masks of 16- and 32-bit data without bit fields.
TPixelLayout LayoutOf(TBmpInfo& info) {
  TPixelLayout l;
  if (info.Bpp <= 8) {
    l.Format = ifIndex8;
    return l;
  }
  if (info.Bpp == 24) {
    l.Format = ifR8G8B8;
    l.FastCopy = true;
    return l;
  }
  uint32_t* m = info.Mask;
  if (!info.HasMasks) {
    if (info.Bpp == 16) {
      m[0] = 0x7C00, m[1] = 0x03E0, m[2] = 0x001F;
    } else {
      m[0] = 0x00FF0000, m[1] = 0x0000FF00, m[2] = 0x000000FF;
    }
  }
  l.R = TField(m[0]), l.G = TField(m[1]), l.B = TField(m[2]), l.A = TField(m[3]);
  if (info.Bpp == 16 && m[0] == 0x7C00 && m[1] == 0x03E0 && m[2] == 0x001F && (m[3] == 0 || m[3] == 0x8000)) {
    l.Format = m[3] ? ifA1R5G5B5 : ifX1R5G5B5;
    l.FastCopy = true;
  } else if (info.Bpp == 16 && m[0] == 0xF800 && m[1] == 0x07E0 && m[2] == 0x001F && m[3] == 0) {
    l.Format = ifR5G6B5;
    l.FastCopy = true;
  } else if (info.Bpp == 16 && m[0] == 0x0F00 && m[1] == 0x00F0 && m[2] == 0x000F && m[3] == 0xF000) {
    l.Format = ifA4R4G4B4;
    l.FastCopy = true;
  } else {
    l.Format = l.A.Mask ? ifA8R8G8B8 : ifX8R8G8B8;
    // The usual 8-8-8(-8) layout is our own byte order.
    l.FastCopy = info.Bpp == 32 && m[0] == 0x00FF0000 && m[1] == 0x0000FF00 && m[2] == 0x000000FF &&
                 (m[3] == 0 || m[3] == 0xFF000000u);
  }
  return l;
}

// The palette entries between the header and the pixel data (opaque black for the rest).
void ReadPalette(TBytes d, const TBmpInfo& info, size_t paletteAt, size_t dataOffset, int entryBytes,
                 TImageData& image) {
  uint32_t count = info.ColorsUsed ? info.ColorsUsed : (1u << info.Bpp);
  count = std::min<uint32_t>(count, 256);
  const size_t room = (dataOffset - paletteAt) / static_cast<size_t>(entryBytes);
  count = std::min<uint32_t>(count, static_cast<uint32_t>(room));
  for (auto& c : image.Palette) c = {0, 0, 0, 255};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = &d[paletteAt + i * static_cast<size_t>(entryBytes)];
    image.Palette[i] = {e[0], e[1], e[2], 255};
  }
}

// Uncompressed rows, in file order, into the image.
void DecodeRows(TBytes pixels, const TBmpInfo& info, const TPixelLayout& l, TImageData& image) {
  const int32_t w = info.Width, h = info.Height;
  const int64_t stride = StrideOf(info);
  const int bpp = GetFormatInfo(l.Format).BytesPerPixel;
  for (int32_t fy = 0; fy < h; ++fy) {
    const uint8_t* s = pixels.data() + fy * stride;
    uint8_t* out = image.Row(info.TopDown ? fy : h - 1 - fy);
    if (info.Bpp < 8) {
      const int perByte = 8 / info.Bpp;
      const uint8_t mask = static_cast<uint8_t>((1u << info.Bpp) - 1);
      for (int32_t x = 0; x < w; ++x) {
        const int shift = 8 - info.Bpp * (1 + x % perByte);
        out[x] = (s[x / perByte] >> shift) & mask;
      }
    } else if (info.Bpp == 8 || l.FastCopy) {
      std::memcpy(out, s, static_cast<size_t>(image.RowBytes()));
    } else {
      for (int32_t x = 0; x < w; ++x, out += bpp) {
        const uint32_t v = info.Bpp == 16 ? GetLE16(s + 2 * size_t(x)) : GetLE32(s + 4 * size_t(x));
        out[0] = l.B.Get8(v);
        out[1] = l.G.Get8(v);
        out[2] = l.R.Get8(v);
        out[3] = l.A.Mask ? l.A.Get8(v) : 255;
      }
    }
  }
  if (l.Format == ifX8R8G8B8 && l.FastCopy) {
    for (size_t i = 3; i < image.Bits.size(); i += 4) image.Bits[i] = 255;
  }
}

// Many writers leave the alpha of 32-bit data zero: an alpha channel without a single non-zero
// value is no alpha channel.
void DropEmptyAlpha(TImageData& image) {
  if (image.Format != ifA8R8G8B8 && image.Format != ifA1R5G5B5) return;
  bool anyAlpha = false;
  if (image.Format == ifA8R8G8B8) {
    for (size_t i = 3; i < image.Bits.size() && !anyAlpha; i += 4) anyAlpha = image.Bits[i] != 0;
  } else {
    for (size_t i = 1; i < image.Bits.size() && !anyAlpha; i += 2) anyAlpha = (image.Bits[i] & 0x80) != 0;
  }
  if (anyAlpha) return;
  if (image.Format == ifA8R8G8B8) {
    for (size_t i = 3; i < image.Bits.size(); i += 4) image.Bits[i] = 255;
    image.Format = ifX8R8G8B8;
  } else {
    image.Format = ifX1R5G5B5;
  }
}

}  // namespace

bool LoadBmp(TBytes d, TImagingState& state, bool, std::vector<TImageData>& images) {
  if (d.size() < 14 || d[0] != 'B' || d[1] != 'M') return false;
  TBmpInfo info;
  size_t paletteAt = 0;
  int entryBytes = 0;
  if (!ReadInfo(d, info, paletteAt, entryBytes)) return false;
  const uint32_t dataOffset = GetLE32(&d[10]);
  if (dataOffset < paletteAt || dataOffset >= d.size()) return false;
  const TBytes pixels = d.subspan(dataOffset);
  if (!PixelsFit(info, pixels)) return false;

  const TPixelLayout layout = LayoutOf(info);
  TImageData image;
  if (!NewImage(info.Width, info.Height, layout.Format, image)) return false;
  if (layout.Format == ifIndex8) ReadPalette(d, info, paletteAt, dataOffset, entryBytes, image);
  if (IsRle(info)) {
    if (!DecodeRle(pixels, info, image)) return false;
  } else {
    DecodeRows(pixels, info, layout, image);
  }
  DropEmptyAlpha(image);

  if (info.PpmX > 0 && info.PpmY > 0) {
    state.Metadata().SetMetaItem(kMetaPhysicalResX, info.PpmX, 0);
    state.Metadata().SetMetaItem(kMetaPhysicalResY, info.PpmY, 0);
  }
  images.push_back(std::move(image));
  return true;
}

}  // namespace pakmill::imaging
