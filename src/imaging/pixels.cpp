// Single pixels and whole-image conversion between the pixel formats of the image model.
//
// Every conversion goes through a wide pixel of four 16-bit channels (TWidePixel), which holds
// every integer format exactly and floats clamped to [0, 1] at 16-bit precision, so 16-bit data
// survives a round trip and 8-bit data widens and narrows back unchanged (v * 257, then rounding).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "imaging/codec.h"
#include "imaging/imaging.h"

namespace pakmill {

namespace {

using imaging::TWidePixel;

// Goes through memcpy because a pixel pointer is only a byte pointer: casting it to T* would break
// the alignment and aliasing rules. The sample is read in the byte order of the machine.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The byte lands in both halves of the result, 0xAB becoming 0xABAB, so 255 reaches exactly 65535.
// Values above 255 would be cut off by the cast.
constexpr uint16_t Widen8(uint32_t v) { return static_cast<uint16_t>(v * 257u); }
// Rounded 65535 -> 255 scale; exact inverse of Widen8.
constexpr uint8_t Narrow16(uint32_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
// n-bit field to 8 bits by bit replication (5 -> 8: abcde -> abcdeabc).
constexpr uint8_t Replicate(uint32_t v, int bits) {
  // The field moves to the top of the byte, and each pass fills the gap below with a copy. The
  // 2-bit value 01 goes 01000000, 01010000, 01010100, 01010101, which is 85; all ones always end
  // at 255.
  uint32_t r = v << (8 - bits);
  for (int have = bits; have < 8; have += bits) r |= r >> bits;
  return static_cast<uint8_t>(r);
}
// Rounds to the nearest n-bit level and undoes Replicate followed by Widen8: the 5-bit value 16
// becomes 132, then 33924, and (33924 * 31 + 32767) / 65535 gives 16 again.
constexpr uint32_t ToBits(uint16_t wide, int bits) {
  const uint32_t max = (1u << bits) - 1;
  return (static_cast<uint32_t>(wide) * max + 32767u) / 65535u;
}

uint16_t FloatToWide(float f) {
  if (!(f > 0.0f)) return 0;  // also NaN
  // Infinity ends here too. Both range tests must come before the cast, since converting a float
  // outside the range of the integer type is undefined.
  if (f >= 1.0f) return 65535;
  return static_cast<uint16_t>(f * 65535.0f + 0.5f);
}
// Scales straight to 8 bits for GetPixel32, with the same clamping as FloatToWide: NaN and
// negatives give 0, and 0.5 gives 128.
uint8_t FloatTo8(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return 255;
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

// The product needs 64 bits. Adding half the divisor rounds to nearest, and a value written by
// WriteWide as w * 65537 comes back as exactly w, because 65537 * 65535 is 0xFFFFFFFF.
uint16_t Gray32ToWide(uint32_t v) {
  return static_cast<uint16_t>((static_cast<uint64_t>(v) * 65535u + 0x7FFFFFFFu) / 0xFFFFFFFFu);
}
uint16_t Gray64ToWide(uint64_t v) {
  const uint64_t top = v >> 48;
  // Without the limit on top, a value of all ones would round up to 65536 and wrap to 0, turning
  // white into black.
  const bool roundUp = ((v >> 47) & 1) != 0 && top < 65535;
  return static_cast<uint16_t>(top + (roundUp ? 1 : 0));
}

// Rec. 601 luma, the usual weights for colour to grey.
uint16_t Luma(const TWidePixel& p) {
  // The weights add up to 1000, so a pixel with equal channels keeps its value exactly. The
  // largest sum, 65,535,500, fits in 32 bits.
  return static_cast<uint16_t>((299u * p.R + 587u * p.G + 114u * p.B + 500u) / 1000u);
}

TWidePixel WideFromColor(TColor32Rec c) { return {Widen8(c.R), Widen8(c.G), Widen8(c.B), Widen8(c.A)}; }
// The initialisers are positional: TColor32Rec starts with blue, TWidePixel with red. Changing the
// order here or in WideFromColor would swap the two channels.
TColor32Rec ColorFromWide(const TWidePixel& p) { return {Narrow16(p.B), Narrow16(p.G), Narrow16(p.R), Narrow16(p.A)}; }

// Decodes the one pixel at p, which must point into a row of this image, as both the layout and
// the palette come from it. Grey is spread over all three colour channels, and formats without
// alpha read as opaque.
TWidePixel ReadWide(const TImageData& image, const uint8_t* p) {
  constexpr uint16_t kOpaque = 65535;
  switch (image.Format) {
    case ifIndex8: {
      // An index past the end of the palette reads as opaque black instead of reaching outside the
      // vector.
      const TColor32Rec c = *p < image.Palette.size() ? image.Palette[*p] : TColor32Rec{0, 0, 0, 255};
      return WideFromColor(c);
    }
    case ifBinary: {
      // Any nonzero byte counts as white, although WriteWide stores only 0 or 1.
      const uint16_t v = *p ? kOpaque : 0;
      return {v, v, v, kOpaque};
    }
    case ifGray8: {
      const uint16_t v = Widen8(*p);
      return {v, v, v, kOpaque};
    }
    case ifA8Gray8: {
      const uint16_t v = Widen8(p[0]);
      return {v, v, v, Widen8(p[1])};
    }
    case ifGray16: {
      const uint16_t v = Load<uint16_t>(p);
      return {v, v, v, kOpaque};
    }
    case ifA16Gray16: {
      const uint16_t v = Load<uint16_t>(p);
      return {v, v, v, Load<uint16_t>(p + 2)};
    }
    case ifGray32: {
      const uint16_t v = Gray32ToWide(Load<uint32_t>(p));
      return {v, v, v, kOpaque};
    }
    case ifGray64: {
      const uint16_t v = Gray64ToWide(Load<uint64_t>(p));
      return {v, v, v, kOpaque};
    }
    case ifR8G8B8:
    case ifX8R8G8B8: return {Widen8(p[2]), Widen8(p[1]), Widen8(p[0]), kOpaque};
    case ifA8R8G8B8: return {Widen8(p[2]), Widen8(p[1]), Widen8(p[0]), Widen8(p[3])};
    case ifR16G16B16: return {Load<uint16_t>(p + 4), Load<uint16_t>(p + 2), Load<uint16_t>(p), kOpaque};
    case ifA16R16G16B16:
      return {Load<uint16_t>(p + 4), Load<uint16_t>(p + 2), Load<uint16_t>(p), Load<uint16_t>(p + 6)};
    case ifR5G6B5: {
      const uint32_t w = Load<uint16_t>(p);
      return {Widen8(Replicate(w >> 11, 5)), Widen8(Replicate((w >> 5) & 63, 6)), Widen8(Replicate(w & 31, 5)),
              kOpaque};
    }
    case ifA1R5G5B5:
    case ifX1R5G5B5: {
      const uint32_t w = Load<uint16_t>(p);
      // The X format ignores its top bit; in the A format that single bit means fully opaque or
      // fully transparent.
      const uint16_t a = (image.Format == ifX1R5G5B5 || (w & 0x8000)) ? kOpaque : 0;
      return {Widen8(Replicate((w >> 10) & 31, 5)), Widen8(Replicate((w >> 5) & 31, 5)),
              Widen8(Replicate(w & 31, 5)), a};
    }
    case ifA4R4G4B4:
    case ifX4R4G4B4: {
      const uint32_t w = Load<uint16_t>(p);
      const uint16_t a = image.Format == ifX4R4G4B4 ? kOpaque : Widen8(Replicate(w >> 12, 4));
      return {Widen8(Replicate((w >> 8) & 15, 4)), Widen8(Replicate((w >> 4) & 15, 4)), Widen8(Replicate(w & 15, 4)),
              a};
    }
    case ifR32F: {
      const uint16_t v = FloatToWide(Load<float>(p));
      return {v, v, v, kOpaque};
    }
    case ifR32G32B32F:
      // Floats lie in memory as blue, green, red, hence red at offset 8.
      return {FloatToWide(Load<float>(p + 8)), FloatToWide(Load<float>(p + 4)), FloatToWide(Load<float>(p)), kOpaque};
    case ifA32R32G32B32F:
      return {FloatToWide(Load<float>(p + 8)), FloatToWide(Load<float>(p + 4)), FloatToWide(Load<float>(p)),
              FloatToWide(Load<float>(p + 12))};
    case ifUnknown: break;
  }
  return {};
}

// Index8 is not written here: it needs a palette search (see NearestIndex).
void WriteWide(TImageFormat format, uint8_t* p, const TWidePixel& c) {
  // The layouts mirror those in ReadWide. Where the format has no alpha, c.A is dropped without
  // any blending, and colour going to a grey format is reduced by Luma.
  switch (format) {
    case ifBinary: *p = Luma(c) >= 32768 ? 1 : 0; break;
    case ifGray8: *p = Narrow16(Luma(c)); break;
    case ifA8Gray8:
      p[0] = Narrow16(Luma(c));
      p[1] = Narrow16(c.A);
      break;
    case ifGray16: Store<uint16_t>(p, Luma(c)); break;
    case ifA16Gray16:
      Store<uint16_t>(p, Luma(c));
      Store<uint16_t>(p + 2, c.A);
      break;
    // Multiplying by 65537 repeats the 16 bits in both halves, so 65535 becomes 0xFFFFFFFF; the
    // 64-bit case below repeats them four times.
    case ifGray32: Store<uint32_t>(p, static_cast<uint32_t>(Luma(c)) * 65537u); break;
    case ifGray64: Store<uint64_t>(p, static_cast<uint64_t>(Luma(c)) * 0x0001000100010001ull); break;
    case ifR8G8B8:
      p[0] = Narrow16(c.B);
      p[1] = Narrow16(c.G);
      p[2] = Narrow16(c.R);
      break;
    case ifX8R8G8B8:
    case ifA8R8G8B8:
      p[0] = Narrow16(c.B);
      p[1] = Narrow16(c.G);
      p[2] = Narrow16(c.R);
      p[3] = format == ifA8R8G8B8 ? Narrow16(c.A) : 255;
      break;
    case ifR16G16B16:
      Store<uint16_t>(p, c.B);
      Store<uint16_t>(p + 2, c.G);
      Store<uint16_t>(p + 4, c.R);
      break;
    case ifA16R16G16B16:
      Store<uint16_t>(p, c.B);
      Store<uint16_t>(p + 2, c.G);
      Store<uint16_t>(p + 4, c.R);
      Store<uint16_t>(p + 6, c.A);
      break;
    case ifR5G6B5:
      Store<uint16_t>(p, static_cast<uint16_t>((ToBits(c.R, 5) << 11) | (ToBits(c.G, 6) << 5) | ToBits(c.B, 5)));
      break;
    case ifA1R5G5B5:
    case ifX1R5G5B5: {
      // One bit of alpha is left, so the cut is at half: 32767 becomes transparent and 32768
      // opaque. The X format has its spare bit set.
      const uint32_t a = (format == ifX1R5G5B5 || c.A >= 32768) ? 0x8000u : 0u;
      Store<uint16_t>(p, static_cast<uint16_t>(a | (ToBits(c.R, 5) << 10) | (ToBits(c.G, 5) << 5) | ToBits(c.B, 5)));
      break;
    }
    case ifA4R4G4B4:
    case ifX4R4G4B4: {
      const uint32_t a = format == ifX4R4G4B4 ? 15u : ToBits(c.A, 4);
      Store<uint16_t>(p, static_cast<uint16_t>((a << 12) | (ToBits(c.R, 4) << 8) | (ToBits(c.G, 4) << 4) |
                                               ToBits(c.B, 4)));
      break;
    }
    case ifR32F: Store<float>(p, Luma(c) / 65535.0f); break;
    case ifR32G32B32F:
    case ifA32R32G32B32F:
      Store<float>(p, c.B / 65535.0f);
      Store<float>(p + 4, c.G / 65535.0f);
      Store<float>(p + 8, c.R / 65535.0f);
      if (format == ifA32R32G32B32F) Store<float>(p + 12, c.A / 65535.0f);
      break;
    case ifIndex8:
    case ifUnknown: break;
  }
}

// Linear search by squared distance, in which alpha weighs as much as a colour: the same colour
// with alpha 0 instead of 255 is 65025 away. Ties keep the lowest index, and an empty palette
// gives 0. The result is a byte, so the palette must not exceed 256 entries.
uint8_t NearestIndex(const std::vector<TColor32Rec>& palette, TColor32Rec c) {
  int best = 0;
  int64_t bestDist = INT64_MAX;
  for (size_t i = 0; i < palette.size(); ++i) {
    const auto& e = palette[i];
    const int dr = e.R - c.R, dg = e.G - c.G, db = e.B - c.B, da = e.A - c.A;
    const int64_t d = int64_t{dr} * dr + int64_t{dg} * dg + int64_t{db} * db + int64_t{da} * da;
    if (d < bestDist) {
      bestDist = d;
      best = static_cast<int>(i);
      if (d == 0) break;
    }
  }
  return static_cast<uint8_t>(best);
}

// Each channel has its own byte, so two keys are equal only when all four channels are, alpha
// included.
uint32_t Key(TColor32Rec c) {
  return (uint32_t{c.A} << 24) | (uint32_t{c.R} << 16) | (uint32_t{c.G} << 8) | c.B;
}

// An exact palette when the image has at most 256 colours, else a fixed 3-3-2 colour cube
// (with alpha kept per entry as the first colour seen) and nearest-entry mapping.
bool ConvertToIndex8(TImageData& image) {
  TImageData out;
  // The result is built apart from the source, which is still being read and stays untouched on
  // failure. The code below writes palette entries by index and so relies on NewImage having made
  // all 256 of them.
  if (!NewImage(image.Width, image.Height, ifIndex8, out)) return false;
  std::unordered_map<uint32_t, uint8_t> exact;
  bool fits = true;
  for (int32_t y = 0; y < image.Height && fits; ++y) {
    for (int32_t x = 0; x < image.Width; ++x) {
      const TColor32Rec c = GetPixel32(image, x, y);
      // A new colour takes the number of colours found before it, so the first gets 0 and the
      // 256th gets 255. For a 257th the cast wraps to 0, but the size test below leaves before
      // that index is used.
      auto [it, added] = exact.try_emplace(Key(c), static_cast<uint8_t>(exact.size()));
      if (added) {
        if (exact.size() > 256) {
          // The break leaves only the current row; this flag also stops the outer loop.
          fits = false;
          break;
        }
        out.Palette[it->second] = c;
      }
      out.Row(y)[x] = it->second;
    }
  }
  if (!fits) {
    for (int i = 0; i < 256; ++i) {
      // The index holds blue in bits 0-1, green in bits 2-4 and red in bits 5-7. Entry 227
      // (11100011) has blue 3, green 0 and red 7, which is full magenta. All entries found by the
      // exact attempt are overwritten.
      out.Palette[i] = {Replicate(i & 3, 2), Replicate((i >> 2) & 7, 3), Replicate(i >> 5, 3), 255};
    }
    for (int32_t y = 0; y < image.Height; ++y) {
      for (int32_t x = 0; x < image.Width; ++x) {
        TColor32Rec c = GetPixel32(image, x, y);
        // Every cube entry has alpha 255, so levelling the pixel's alpha leaves only colour to
        // decide the distance. The result is opaque.
        c.A = 255;
        out.Row(y)[x] = NearestIndex(out.Palette, c);
      }
    }
  }
  image = std::move(out);
  return true;
}

}  // namespace

namespace imaging {

// The caller provides room for image.Width pixels and a valid y; neither is checked here.
void ReadRowWide(const TImageData& image, int32_t y, TWidePixel* out) {
  const int bpp = GetFormatInfo(image.Format).BytesPerPixel;
  const uint8_t* p = image.Row(y);
  for (int32_t x = 0; x < image.Width; ++x, p += bpp) out[x] = ReadWide(image, p);
}

void WriteRowWide(TImageData& image, int32_t y, const TWidePixel* in) {
  const int bpp = GetFormatInfo(image.Format).BytesPerPixel;
  uint8_t* p = image.Row(y);
  // WriteWide does nothing for this format, so indices are searched here, in the palette the image
  // already has. The palette itself is not changed.
  if (image.Format == ifIndex8) {
    for (int32_t x = 0; x < image.Width; ++x) p[x] = NearestIndex(image.Palette, ColorFromWide(in[x]));
    return;
  }
  for (int32_t x = 0; x < image.Width; ++x, p += bpp) WriteWide(image.Format, p, in[x]);
}

}  // namespace imaging

TColor32Rec GetPixel32(const TImageData& image, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= image.Width || y >= image.Height || image.Empty()) return {};
  const int bpp = GetFormatInfo(image.Format).BytesPerPixel;
  // The cast makes the offset a size_t product, which an int could overflow on very wide rows.
  const uint8_t* p = image.Row(y) + static_cast<size_t>(x) * bpp;
  // The common 8-bit formats directly; everything else through the wide pixel.
  switch (image.Format) {
    // These shortcuts give the same bytes as the wide path, since Narrow16 exactly undoes Widen8.
    case ifA8R8G8B8: return {p[0], p[1], p[2], p[3]};
    case ifX8R8G8B8:
    case ifR8G8B8: return {p[0], p[1], p[2], 255};
    case ifIndex8: return *p < image.Palette.size() ? image.Palette[*p] : TColor32Rec{0, 0, 0, 255};
    case ifGray8: return {p[0], p[0], p[0], 255};
    case ifA8Gray8: return {p[0], p[0], p[0], p[1]};
    case ifR32F: {
      const uint8_t v = FloatTo8(Load<float>(p));
      return {v, v, v, 255};
    }
    case ifR32G32B32F:
    case ifA32R32G32B32F: {
      const uint8_t a = image.Format == ifA32R32G32B32F ? FloatTo8(Load<float>(p + 12)) : 255;
      return {FloatTo8(Load<float>(p)), FloatTo8(Load<float>(p + 4)), FloatTo8(Load<float>(p + 8)), a};
    }
    default: return ColorFromWide(ReadWide(image, p));
  }
}

// Coordinates outside the image are ignored. What is read back can differ from what was set,
// because the colour is reduced to what the format can hold.
void SetPixel32(TImageData& image, int32_t x, int32_t y, TColor32Rec color) {
  if (x < 0 || y < 0 || x >= image.Width || y >= image.Height || image.Empty()) return;
  const int bpp = GetFormatInfo(image.Format).BytesPerPixel;
  uint8_t* p = image.Row(y) + static_cast<size_t>(x) * bpp;
  switch (image.Format) {
    case ifA8R8G8B8:
      p[0] = color.B;
      p[1] = color.G;
      p[2] = color.R;
      p[3] = color.A;
      return;
    // The nearest existing entry is used; no colour is added to the palette.
    case ifIndex8: *p = NearestIndex(image.Palette, color); return;
    default: WriteWide(image.Format, p, WideFromColor(color)); return;
  }
}

bool ConvertImage(TImageData& image, TImageFormat format) {
  // This test comes first, so an empty image fails even when it already has the requested format.
  if (GetFormatInfo(format).BytesPerPixel == 0 || image.Empty()) return false;
  if (image.Format == format) return true;
  // Must branch off before the row loop, which would only search a palette that nobody had filled
  // from the image's colours.
  if (format == ifIndex8) return ConvertToIndex8(image);
  TImageData out;
  if (!NewImage(image.Width, image.Height, format, out)) return false;
  // One row of wide pixels serves the whole image, so the extra memory beyond the new image grows
  // with the width only.
  std::vector<TWidePixel> row(static_cast<size_t>(image.Width));
  for (int32_t y = 0; y < image.Height; ++y) {
    imaging::ReadRowWide(image, y, row.data());
    imaging::WriteRowWide(out, y, row.data());
  }
  // The source is replaced only after the last row, so a false return leaves it as it was. Row
  // pointers taken before a conversion must not be used after it.
  image = std::move(out);
  return true;
}

}  // namespace pakmill
