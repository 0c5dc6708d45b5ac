// DirectDraw Surface loader: uncompressed RGB, RGBA, luminance and alpha surfaces by their bit
// masks, and the block-compressed DXT1, DXT3 and DXT5 (also behind a DX10 header). Every mip-map
// level is an image of its own; a cube map gives its faces in the order +X -X +Y -Y +Z -Z, each
// face with all its levels before the next face.
#include <algorithm>
#include <bit>
#include <cstring>

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint32_t FourCC(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

constexpr size_t kHeaderSize = 4 + 124;
constexpr size_t kDx10HeaderSize = 20;
constexpr uint32_t kFlagMipMapCount = 0x20000;
constexpr uint32_t kCapsMipMap = 0x400000;
constexpr uint32_t kPfAlphaPixels = 0x1, kPfAlpha = 0x2, kPfFourCC = 0x4, kPfRgb = 0x40,
                   kPfLuminance = 0x20000;
constexpr uint32_t kCaps2CubeMap = 0x200, kCaps2Volume = 0x200000;
constexpr uint32_t kCubeFaces[6] = {0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
constexpr int32_t kMaxDimension = 65535;

enum class TBlock { None, Dxt1, Dxt3, Dxt5 };

struct TMasks {
  uint32_t R = 0, G = 0, B = 0, A = 0;
  bool Luminance = false;  // R holds the luminance mask
};

struct TSurface {
  int32_t Width = 0, Height = 0;
  int Levels = 1;
  TBlock Block = TBlock::None;
  int BitCount = 0;                 // uncompressed only
  TMasks Masks;                     // uncompressed only
  TImageFormat Direct = ifUnknown;  // a format whose layout equals the file's, or ifUnknown
  std::vector<int> Faces;           // cube faces present, in file order; one entry 0 for a plain texture
};

int32_t LevelSize(int32_t size, int level) { return std::max<int32_t>(1, size >> level); }

int64_t LevelBytes(const TSurface& s, int level) {
  const int64_t w = LevelSize(s.Width, level), h = LevelSize(s.Height, level);
  if (s.Block != TBlock::None) {
    return ((w + 3) / 4) * ((h + 3) / 4) * (s.Block == TBlock::Dxt1 ? 8 : 16);
  }
  return (w * s.BitCount + 7) / 8 * h;
}

// The formats of ours whose byte layout the file's masks describe exactly.
TImageFormat DirectFormat(int bits, const TMasks& m, bool alpha) {
  struct TEntry {
    int Bits;
    bool Luminance;
    uint32_t R, G, B, A;
    TImageFormat Format;
  };
  static constexpr TEntry kTable[] = {
      {24, false, 0xFF0000, 0xFF00, 0xFF, 0, ifR8G8B8},
      {32, false, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, ifA8R8G8B8},
      {32, false, 0xFF0000, 0xFF00, 0xFF, 0, ifX8R8G8B8},
      {16, false, 0xF800, 0x7E0, 0x1F, 0, ifR5G6B5},
      {16, false, 0x7C00, 0x3E0, 0x1F, 0x8000, ifA1R5G5B5},
      {16, false, 0x7C00, 0x3E0, 0x1F, 0, ifX1R5G5B5},
      {16, false, 0xF00, 0xF0, 0xF, 0xF000, ifA4R4G4B4},
      {16, false, 0xF00, 0xF0, 0xF, 0, ifX4R4G4B4},
      {8, true, 0xFF, 0, 0, 0, ifGray8},
      {16, true, 0xFF, 0, 0, 0xFF00, ifA8Gray8},
      {16, true, 0xFFFF, 0, 0, 0, ifGray16},
  };
  const uint32_t a = alpha ? m.A : 0;
  for (const TEntry& e : kTable) {
    if (e.Bits == bits && e.Luminance == m.Luminance && e.R == m.R && e.G == (m.Luminance ? 0 : m.G) &&
        e.B == (m.Luminance ? 0 : m.B) && e.A == a) {
      return e.Format;
    }
  }
  return ifUnknown;
}

// The DXGI formats of a DX10 header that are not block-compressed, with the layout they give.
struct TDxgiLayout {
  uint32_t Dxgi;
  int BitCount;
  TMasks Masks;
  TImageFormat Direct;
};
constexpr TDxgiLayout kDxgiLayouts[] = {
    {28, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000, false}, ifUnknown},  // R8G8B8A8
    {29, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000, false}, ifUnknown},
    {87, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000, false}, ifA8R8G8B8},  // B8G8R8A8
    {91, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000, false}, ifA8R8G8B8},
    {88, 32, {0xFF0000, 0xFF00, 0xFF, 0, false}, ifX8R8G8B8},  // B8G8R8X8
    {93, 32, {0xFF0000, 0xFF00, 0xFF, 0, false}, ifX8R8G8B8},
    {85, 16, {0xF800, 0x7E0, 0x1F, 0, false}, ifR5G6B5},         // B5G6R5
    {86, 16, {0x7C00, 0x3E0, 0x1F, 0x8000, false}, ifA1R5G5B5},  // B5G5R5A1
    {61, 8, {0xFF, 0, 0, 0, true}, ifGray8},                     // R8
};

// The DX10 extension header after the main one. A block format becomes its FourCC in `code`;
// an uncompressed one fills in the surface's layout and sets `code` to 0.
bool ParseDx10(TBytes data, TSurface& s, size_t& offset, uint32_t& code) {
  if (data.size() < kHeaderSize + kDx10HeaderSize) return false;
  const uint8_t* x = data.data() + kHeaderSize;
  const uint32_t dxgi = Le32(x), dimension = Le32(x + 4), misc = Le32(x + 8), arraySize = Le32(x + 12);
  offset += kDx10HeaderSize;
  if (dimension != 3) return false;                                       // only 2D textures
  if ((misc & 0x4) && s.Faces.size() == 1) s.Faces = {0, 1, 2, 3, 4, 5};  // cube flag
  if (arraySize > 1) return false;
  if (dxgi >= 70 && dxgi <= 78) {  // BC1, BC2 and BC3, each typeless, unorm and sRGB
    static constexpr uint32_t kBlockCodes[] = {FourCC("DXT1"), FourCC("DXT3"), FourCC("DXT5")};
    code = kBlockCodes[(dxgi - 70) / 3];
    return true;
  }
  for (const TDxgiLayout& l : kDxgiLayouts) {
    if (l.Dxgi == dxgi) {
      s.BitCount = l.BitCount;
      s.Masks = l.Masks;
      if (l.Direct != ifUnknown) s.Direct = l.Direct;
      code = 0;
      return true;
    }
  }
  return false;
}

// A surface whose pixel format is named by a FourCC code.
bool ParseFourCC(TBytes data, uint32_t code, TSurface& s, size_t& offset) {
  if (code == FourCC("DX10")) {
    if (!ParseDx10(data, s, offset, code)) return false;
    if (code == 0) return true;
  }
  if (code == FourCC("DXT1")) {
    s.Block = TBlock::Dxt1;
  } else if (code == FourCC("DXT3")) {
    s.Block = TBlock::Dxt3;
  } else if (code == FourCC("DXT5")) {
    s.Block = TBlock::Dxt5;
  } else {
    return false;  // DXT2/DXT4 (premultiplied), ATI and float formats are not handled
  }
  return true;
}

// An uncompressed surface described by the pixel format's bit count and masks.
bool ParseMasks(const uint8_t* pf, TSurface& s) {
  const uint32_t pfFlags = Le32(pf + 4), bitCount = Le32(pf + 12);
  if (!(pfFlags & (kPfRgb | kPfLuminance | kPfAlpha))) return false;
  if (bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) return false;
  s.BitCount = static_cast<int>(bitCount);
  const bool alpha = (pfFlags & (kPfAlphaPixels | kPfAlpha)) != 0;
  s.Masks.Luminance = (pfFlags & kPfLuminance) != 0;
  if (pfFlags & (kPfRgb | kPfLuminance)) {
    s.Masks.R = Le32(pf + 16);
    s.Masks.G = s.Masks.Luminance ? 0 : Le32(pf + 20);
    s.Masks.B = s.Masks.Luminance ? 0 : Le32(pf + 24);
  }
  s.Masks.A = alpha ? Le32(pf + 28) : 0;
  const uint64_t limit = bitCount == 32 ? 0xFFFFFFFFull : (1ull << bitCount) - 1;
  for (uint32_t m : {s.Masks.R, s.Masks.G, s.Masks.B, s.Masks.A}) {
    if (m > limit) return false;
  }
  if ((s.Masks.R | s.Masks.G | s.Masks.B | s.Masks.A) == 0) return false;
  s.Direct = DirectFormat(s.BitCount, s.Masks, alpha);
  return true;
}

// The main header: size, mip-map levels and cube faces, then the pixel format. `offset` is
// where the pixel data begins.
bool ParseHeader(TBytes data, TSurface& s, size_t& offset) {
  if (data.size() < kHeaderSize || std::memcmp(data.data(), "DDS ", 4) != 0) return false;
  const uint8_t* h = data.data() + 4;
  if (Le32(h) != 124) return false;
  const uint32_t flags = Le32(h + 4);
  const uint32_t height = Le32(h + 8), width = Le32(h + 12);
  const uint32_t depth = Le32(h + 20), mipCount = Le32(h + 24);
  const uint8_t* pf = h + 72;
  const uint32_t pfFlags = Le32(pf + 4), fourCC = Le32(pf + 8);
  const uint32_t caps = Le32(h + 104), caps2 = Le32(h + 108);
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return false;
  if ((caps2 & kCaps2Volume) && depth > 1) return false;  // volume textures are not images
  s.Width = static_cast<int32_t>(width);
  s.Height = static_cast<int32_t>(height);
  const int maxLevels = std::bit_width(std::max(width, height));
  // Some writers set the mip-map capability but forget the header flag for the count.
  const bool hasMips = (flags & kFlagMipMapCount) || (caps & kCapsMipMap);
  s.Levels = hasMips && mipCount > 1 ? static_cast<int>(std::min<uint32_t>(mipCount, maxLevels)) : 1;
  offset = kHeaderSize;

  if (caps2 & kCaps2CubeMap) {
    for (int f = 0; f < 6; ++f) {
      if (caps2 & kCubeFaces[f]) s.Faces.push_back(f);
    }
    if (s.Faces.empty()) return false;
  } else {
    s.Faces.push_back(0);
  }
  return (pfFlags & kPfFourCC) ? ParseFourCC(data, fourCC, s, offset) : ParseMasks(pf, s);
}

// A channel under `mask`, scaled to 0..255; `def` when the mask is empty.
struct TChannel {
  uint32_t Mask = 0;
  int Shift = 0;
  uint32_t Max = 0;

  explicit TChannel(uint32_t mask) : Mask(mask) {
    if (mask) {
      Shift = std::countr_zero(mask);
      Max = mask >> Shift;
    }
  }
  uint8_t Get(uint32_t pixel, uint8_t def) const {
    if (!Mask) return def;
    const uint64_t v = (pixel & Mask) >> Shift;
    return static_cast<uint8_t>((v * 255 + Max / 2) / Max);
  }
};

void DecodeGeneric(const uint8_t* src, const TSurface& s, TImageData& image) {
  const TChannel r(s.Masks.R), g(s.Masks.G), b(s.Masks.B), a(s.Masks.A);
  const int bytes = s.BitCount / 8;
  uint8_t* dst = image.Bits.data();
  const size_t pixels = static_cast<size_t>(image.Width) * static_cast<size_t>(image.Height);
  for (size_t i = 0; i < pixels; ++i, src += bytes, dst += 4) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(src[k]) << (8 * k);
    const uint8_t red = r.Get(v, 0);
    dst[2] = red;
    dst[1] = s.Masks.Luminance ? red : g.Get(v, 0);
    dst[0] = s.Masks.Luminance ? red : b.Get(v, 0);
    dst[3] = a.Get(v, 255);
  }
}

TColor32Rec Expand565(uint16_t c) {
  const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  return TColor32Rec{static_cast<uint8_t>((b << 3) | (b >> 2)), static_cast<uint8_t>((g << 2) | (g >> 4)),
                     static_cast<uint8_t>((r << 3) | (r >> 2)), 255};
}

// The four colours of a DXT colour block. DXT3 and DXT5 always use the four-colour mode;
// DXT1 switches to three colours and transparent black when c0 <= c1. Interpolation truncates,
// as the common reference decoders do.
void BlockColours(const uint8_t* block, bool alwaysFour, TColor32Rec out[4]) {
  const uint16_t c0 = Le16(block), c1 = Le16(block + 2);
  out[0] = Expand565(c0);
  out[1] = Expand565(c1);
  auto mix = [&](int w0, int w1, int div) {
    return TColor32Rec{static_cast<uint8_t>((w0 * out[0].B + w1 * out[1].B) / div),
                       static_cast<uint8_t>((w0 * out[0].G + w1 * out[1].G) / div),
                       static_cast<uint8_t>((w0 * out[0].R + w1 * out[1].R) / div), 255};
  };
  if (c0 > c1 || alwaysFour) {
    out[2] = mix(2, 1, 3);
    out[3] = mix(1, 2, 3);
  } else {
    out[2] = mix(1, 1, 2);
    out[3] = TColor32Rec{0, 0, 0, 0};
  }
}

void DecodeBlocks(const uint8_t* src, TBlock kind, TImageData& image) {
  const int32_t bw = (image.Width + 3) / 4, bh = (image.Height + 3) / 4;
  auto* pixels = reinterpret_cast<TColor32Rec*>(image.Bits.data());
  static_assert(sizeof(TColor32Rec) == 4);
  for (int32_t by = 0; by < bh; ++by) {
    for (int32_t bx = 0; bx < bw; ++bx) {
      uint8_t alpha[16];
      std::fill_n(alpha, 16, 255);
      const uint8_t* colour = src;
      if (kind == TBlock::Dxt3) {
        for (int i = 0; i < 16; ++i) {
          const int nibble = (src[i / 2] >> (4 * (i & 1))) & 15;
          alpha[i] = static_cast<uint8_t>(nibble * 17);
        }
        colour = src + 8;
      } else if (kind == TBlock::Dxt5) {
        const int a0 = src[0], a1 = src[1];
        int table[8] = {a0, a1};
        if (a0 > a1) {
          for (int i = 2; i < 8; ++i) table[i] = ((8 - i) * a0 + (i - 1) * a1) / 7;
        } else {
          for (int i = 2; i < 6; ++i) table[i] = ((6 - i) * a0 + (i - 1) * a1) / 5;
          table[6] = 0;
          table[7] = 255;
        }
        uint64_t bits = 0;
        for (int k = 0; k < 6; ++k) bits |= static_cast<uint64_t>(src[2 + k]) << (8 * k);
        for (int i = 0; i < 16; ++i) alpha[i] = static_cast<uint8_t>(table[(bits >> (3 * i)) & 7]);
        colour = src + 8;
      }
      TColor32Rec colours[4];
      BlockColours(colour, kind != TBlock::Dxt1, colours);
      const uint32_t indices = Le32(colour + 4);
      for (int i = 0; i < 16; ++i) {
        const int32_t x = bx * 4 + (i & 3), y = by * 4 + (i >> 2);
        if (x >= image.Width || y >= image.Height) continue;
        TColor32Rec c = colours[(indices >> (2 * i)) & 3];
        if (kind != TBlock::Dxt1) c.A = alpha[i];
        pixels[static_cast<size_t>(y) * static_cast<size_t>(image.Width) + x] = c;
      }
      src += kind == TBlock::Dxt1 ? 8 : 16;
    }
  }
}

bool DecodeLevel(const uint8_t* src, const TSurface& s, int level, TImageData& image) {
  const int32_t w = LevelSize(s.Width, level), h = LevelSize(s.Height, level);
  if (s.Block != TBlock::None) {
    if (!NewImage(w, h, ifA8R8G8B8, image)) return false;
    DecodeBlocks(src, s.Block, image);
  } else if (s.Direct != ifUnknown) {
    if (!NewImage(w, h, s.Direct, image)) return false;
    std::memcpy(image.Bits.data(), src, image.Bits.size());
  } else {
    if (!NewImage(w, h, ifA8R8G8B8, image)) return false;
    DecodeGeneric(src, s, image);
  }
  return true;
}

}  // namespace

bool LoadDds(TBytes data, TImagingState&, bool all, std::vector<TImageData>& images) {
  TSurface s;
  size_t offset = 0;
  if (!ParseHeader(data, s, offset)) return false;

  // Every level must be there before anything is allocated: the sizes come from the header.
  int64_t faceBytes = 0, decodedBytes = 0;
  for (int level = 0; level < s.Levels; ++level) {
    faceBytes += LevelBytes(s, level);
    decodedBytes += int64_t{LevelSize(s.Width, level)} * LevelSize(s.Height, level) * 4;
  }
  const int faces = static_cast<int>(s.Faces.size());
  const int levelsWanted = all ? s.Levels : 1;
  if (all) {
    if (static_cast<int64_t>(data.size() - offset) < faceBytes * faces) return false;
    CheckMemoryTotal(decodedBytes * faces);
  } else if (static_cast<int64_t>(data.size() - offset) < LevelBytes(s, 0)) {
    return false;
  }

  const size_t first = images.size();
  for (int f = 0; f < (all ? faces : 1); ++f) {
    const uint8_t* p = data.data() + offset + static_cast<size_t>(faceBytes) * f;
    for (int level = 0; level < levelsWanted; ++level) {
      TImageData image;
      if (!DecodeLevel(p, s, level, image)) {
        images.resize(first);
        return false;
      }
      images.push_back(std::move(image));
      p += LevelBytes(s, level);
    }
  }
  return true;
}

}  // namespace pakmill::imaging
