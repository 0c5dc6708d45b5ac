// Loader of ZSoft Paintbrush (PCX) images: a 128-byte header, then scan lines of `planes`
// planes of `bytesPerLine` bytes each, usually run-length encoded. Runs may carry on from one
// plane or scan line into the next.
//
// Kinds: 1, 2, 4 and 8 bits in one plane, 1 bit in 2 to 4 planes (EGA, up to 16 colours), and
// 8 bits in 3 or 4 planes (RGB, RGBA). Palettes of up to 16 colours are in the header; the
// 256-colour palette follows the raster after a 0x0C byte. An 8-bit image without that palette,
// or whose palette is the plain grey ramp, is grey.
#include <algorithm>
#include <cstring>

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

constexpr size_t kHeaderSize = 128;
constexpr size_t kVgaPaletteSize = 769;  // 0x0C, then 256 RGB triples
constexpr double kInchesPerMetre = 1 / 0.0254;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Run-length data decoded scan line by scan line; a run that does not fit the current line
// carries on into the next.
class TRleReader {
 public:
  TRleReader(TBytes in, bool encoded) : FIn(in), FEncoded(encoded) {}

  // Fills `out`; false when the input ends first.
  bool Read(std::span<uint8_t> out) {
    if (!FEncoded) {
      if (out.size() > FIn.size() - FPos) return false;
      std::memcpy(out.data(), FIn.data() + FPos, out.size());
      FPos += out.size();
      return true;
    }
    uint8_t* dst = out.data();
    const size_t n = out.size();
    size_t o = std::min(FRun, n);
    std::memset(dst, FValue, o);
    FRun -= o;
    const uint8_t* in = FIn.data();
    size_t pos = FPos;
    while (o < n) {
      if (pos >= FIn.size()) return false;
      const uint8_t b = in[pos++];
      if ((b & 0xC0) != 0xC0) {
        dst[o++] = b;
        continue;
      }
      if (pos >= FIn.size()) return false;
      const size_t run = b & 0x3F;
      const uint8_t value = in[pos++];
      const size_t count = std::min(run, n - o);
      std::memset(dst + o, value, count);
      o += count;
      FRun = run - count;
      FValue = value;
    }
    FPos = pos;
    return true;
  }

 private:
  TBytes FIn;
  bool FEncoded;
  size_t FPos = 0;
  size_t FRun = 0;  // bytes left of the current run
  uint8_t FValue = 0;
};

// The standard 16-colour palette, for files whose header palette is left all black.
constexpr uint32_t kStandardPalette[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                           0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                           0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

bool IsGreyRamp(const uint8_t* rgb) {
  for (int i = 0; i < 256; ++i) {
    if (rgb[3 * i] != i || rgb[3 * i + 1] != i || rgb[3 * i + 2] != i) return false;
  }
  return true;
}

struct TPcxHeader {
  uint8_t Encoding = 0;  // 1: run-length encoded
  uint32_t Bits = 0, Planes = 0, BytesPerLine = 0;
  uint32_t Width = 0, Height = 0;
  bool Rgb = false;                     // 8 bits in 3 or 4 planes; otherwise indexed or grey
  const uint8_t* EgaPalette = nullptr;  // the 16 header colours, in the data
  uint16_t DpiX = 0, DpiY = 0;
};

// The header; false for what is not a PCX image of a kind we read.
bool ReadHeader(TBytes data, TPcxHeader& h) {
  if (data.size() < kHeaderSize || data[0] != 0x0A) return false;
  const uint8_t* hd = data.data();
  h.Encoding = hd[2];
  h.Bits = hd[3];
  const uint16_t xMin = Le16(hd + 4), yMin = Le16(hd + 6), xMax = Le16(hd + 8), yMax = Le16(hd + 10);
  h.DpiX = Le16(hd + 12);
  h.DpiY = Le16(hd + 14);
  h.EgaPalette = hd + 16;
  h.Planes = hd[65];
  h.BytesPerLine = Le16(hd + 66);
  if (h.Encoding > 1 || xMax < xMin || yMax < yMin) return false;
  h.Width = static_cast<uint32_t>(xMax - xMin) + 1;
  h.Height = static_cast<uint32_t>(yMax - yMin) + 1;

  const bool planar = h.Bits == 1 && h.Planes >= 1 && h.Planes <= 4;
  const bool packed = (h.Bits == 2 || h.Bits == 4 || h.Bits == 8) && h.Planes == 1;
  h.Rgb = h.Bits == 8 && (h.Planes == 3 || h.Planes == 4);
  if (!planar && !packed && !h.Rgb) return false;
  return h.BytesPerLine >= (static_cast<uint64_t>(h.Width) * h.Bits + 7) / 8;
}

// The scan lines into the image's rows; false when the raster ends first.
bool DecodeRows(TRleReader& reader, const TPcxHeader& h, TImageData& img) {
  const uint32_t width = h.Width, bits = h.Bits, planes = h.Planes, bytesPerLine = h.BytesPerLine;
  std::vector<uint8_t> lineBuffer(static_cast<size_t>(planes) * bytesPerLine);
  for (uint32_t y = 0; y < h.Height; ++y) {
    if (!reader.Read(lineBuffer)) return false;
    const uint8_t* line = lineBuffer.data();
    uint8_t* row = img.Row(static_cast<int32_t>(y));
    if (h.Rgb) {
      const uint32_t n = planes;
      for (uint32_t x = 0; x < width; ++x) {
        row[x * n + 2] = line[x];
        row[x * n + 1] = line[bytesPerLine + x];
        row[x * n + 0] = line[2 * bytesPerLine + x];
        if (n == 4) row[x * n + 3] = line[3 * bytesPerLine + x];
      }
    } else if (bits == 8) {
      std::memcpy(row, line, width);
    } else if (bits == 4) {
      for (uint32_t x = 0; x < width; ++x) row[x] = (line[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
    } else if (bits == 2) {
      for (uint32_t x = 0; x < width; ++x) row[x] = (line[x >> 2] >> (6 - 2 * (x & 3))) & 0x03;
    } else {
      // One bit per plane, plane 0 the least significant bit of the index.
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t index = 0;
        for (uint32_t p = 0; p < planes; ++p)
          index |= ((line[p * bytesPerLine + (x >> 3)] >> (7 - (x & 7))) & 1) << p;
        row[x] = index;
      }
    }
  }
  return true;
}

// The palette of an indexed image: the 256 colours after the raster, or the header's 16.
void SetPalette(const TPcxHeader& h, const uint8_t* vgaPalette, TImageData& img) {
  for (auto& entry : img.Palette) entry = TColor32Rec{0, 0, 0, 255};
  if (vgaPalette) {
    for (int i = 0; i < 256; ++i)
      img.Palette[i] = TColor32Rec{vgaPalette[3 * i + 2], vgaPalette[3 * i + 1], vgaPalette[3 * i], 255};
    return;
  }
  const uint8_t* p = h.EgaPalette;
  for (int i = 0; i < 16; ++i) img.Palette[i] = TColor32Rec{p[3 * i + 2], p[3 * i + 1], p[3 * i], 255};
  if (h.Bits * h.Planes == 1) {
    // Monochrome files often leave the header palette empty: they mean black and white.
    if (img.Palette[0] == img.Palette[1]) {
      img.Palette[0] = TColor32Rec{0, 0, 0, 255};
      img.Palette[1] = TColor32Rec{255, 255, 255, 255};
    }
  } else if (std::all_of(p, p + 48, [](uint8_t b) { return b == 0; })) {
    // Writers that know no palette leave it black and mean the standard one.
    for (int i = 0; i < 16; ++i) {
      const uint32_t c = kStandardPalette[i];
      img.Palette[i] = TColor32Rec{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                                   static_cast<uint8_t>(c >> 16), 255};
    }
  }
}

}  // namespace

bool LoadPcx(TBytes data, TImagingState& state, bool, std::vector<TImageData>& images) {
  TPcxHeader h;
  if (!ReadHeader(data, h)) return false;

  // An 8-bit palette image has its palette at the very end, after the raster.
  TBytes raster = data.subspan(kHeaderSize);
  const uint8_t* vgaPalette = nullptr;
  if (h.Bits == 8 && h.Planes == 1 && data.size() >= kHeaderSize + kVgaPaletteSize &&
      data[data.size() - kVgaPaletteSize] == 0x0C) {
    vgaPalette = data.data() + data.size() - kVgaPaletteSize + 1;
    raster = raster.first(raster.size() - kVgaPaletteSize);
  }

  // Check the raster against what the data can hold before allocating it: a run of two bytes
  // yields at most 63.
  const uint64_t total = static_cast<uint64_t>(h.Planes) * h.BytesPerLine * h.Height;
  const uint64_t canHold = h.Encoding == 1 ? 32 * static_cast<uint64_t>(raster.size()) : raster.size();
  if (total > canHold) return false;

  TImageFormat format = ifIndex8;
  if (h.Rgb) format = h.Planes == 4 ? ifA8R8G8B8 : ifR8G8B8;
  if (h.Bits == 8 && h.Planes == 1 && (!vgaPalette || IsGreyRamp(vgaPalette))) format = ifGray8;
  TImageData img;
  if (!NewImage(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height), format, img)) return false;
  TRleReader reader(raster, h.Encoding == 1);
  if (!DecodeRows(reader, h, img)) return false;
  if (format == ifIndex8) SetPalette(h, vgaPalette, img);

  if (h.DpiX > 0 && h.DpiY > 0) {
    state.Metadata().SetMetaItem(kMetaPhysicalResX, h.DpiX * kInchesPerMetre);
    state.Metadata().SetMetaItem(kMetaPhysicalResY, h.DpiY * kInchesPerMetre);
  }
  images.push_back(std::move(img));
  return true;
}

}  // namespace pakmill::imaging
