// Loader of the Netpbm family: PBM, PGM and PPM in their ASCII (P1..P3) and binary (P4..P6)
// forms, and PAM (P7). A file may hold several images one after another; each keeps its own
// header and may differ in kind and size from the others.
//
// Samples keep the precision the file has: a maxval up to 255 gives 8-bit channels, a larger one
// 16-bit channels (big-endian in the file), in both cases scaled to the full range when maxval is
// not already the top of that range. Samples above maxval are clamped to it.
#include <array>
#include <cstring>
#include <string>

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

constexpr uint32_t kMaxDimension = 0x7FFFFFFF;  // what TImageData's int32 sizes can hold
constexpr uint32_t kMaxMaxval = 65535;

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// A read position in the file.
struct TCursor {
  TBytes Data;
  size_t Pos = 0;

  bool AtEnd() const { return Pos >= Data.size(); }
  size_t Left() const { return Data.size() - Pos; }
  uint8_t Peek() const { return Data[Pos]; }

  // Skips whitespace and '#' comments, which may stand wherever the header allows whitespace.
  void SkipSpaceAndComments() {
    while (!AtEnd()) {
      const uint8_t c = Peek();
      if (c == '#') {
        while (!AtEnd() && Peek() != '\n' && Peek() != '\r') ++Pos;
      } else if (IsSpace(c)) {
        ++Pos;
      } else {
        return;
      }
    }
  }

  // An unsigned decimal number after optional whitespace and comments; false when there is none
  // or it is above `max` (so hostile digit strings cannot overflow).
  bool ReadUInt(uint32_t max, uint32_t& value) {
    SkipSpaceAndComments();
    if (AtEnd() || !IsDigit(Peek())) return false;
    uint64_t v = 0;
    while (!AtEnd() && IsDigit(Peek())) {
      v = v * 10 + (Peek() - '0');
      if (v > max) return false;
      ++Pos;
    }
    value = static_cast<uint32_t>(v);
    return true;
  }

  // A header word (a run of non-space bytes).
  std::string ReadWord() {
    const size_t start = Pos;
    while (!AtEnd() && !IsSpace(Peek())) ++Pos;
    return std::string(reinterpret_cast<const char*>(Data.data()) + start, Pos - start);
  }

  // The rest of the current line, without surrounding blanks; leaves the cursor on the line end.
  std::string RestOfLine() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++Pos;
    const size_t start = Pos;
    while (!AtEnd() && Peek() != '\n' && Peek() != '\r') ++Pos;
    size_t end = Pos;
    while (end > start && IsSpace(Data[end - 1])) --end;
    return std::string(reinterpret_cast<const char*>(Data.data()) + start, end - start);
  }
};

// a * b * c <= limit, without overflow.
bool ProductFits(uint64_t a, uint64_t b, uint64_t c, uint64_t limit) {
  if (a == 0 || b == 0 || c == 0) return true;
  if (a > limit / b) return false;
  return a * b <= limit / c;
}

enum class TRaster { Ascii, Binary };

// What a header says about one image.
struct THeader {
  char Kind = 0;  // '1'..'7'
  uint32_t Width = 0, Height = 0;
  uint32_t Depth = 1;  // samples per pixel
  uint32_t Maxval = 1;
  bool Bitmap = false;  // black-and-white samples: P1, P4 or a PAM BLACKANDWHITE image
  TRaster Raster = TRaster::Binary;
};

// Parses the P7 header after the magic; leaves the cursor on the first raster byte.
bool ParsePamHeader(TCursor& c, THeader& h) {
  bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxval = false;
  std::string tupleType;
  for (;;) {
    c.SkipSpaceAndComments();
    if (c.AtEnd()) return false;
    const std::string word = c.ReadWord();
    if (word == "ENDHDR") {
      // The raster starts after the end of this line.
      while (!c.AtEnd() && c.Peek() != '\n') ++c.Pos;
      if (c.AtEnd()) return false;
      ++c.Pos;
      break;
    }
    if (word == "WIDTH") {
      if (!c.ReadUInt(kMaxDimension, h.Width)) return false;
      haveWidth = true;
    } else if (word == "HEIGHT") {
      if (!c.ReadUInt(kMaxDimension, h.Height)) return false;
      haveHeight = true;
    } else if (word == "DEPTH") {
      if (!c.ReadUInt(kMaxDimension, h.Depth)) return false;
      haveDepth = true;
    } else if (word == "MAXVAL") {
      if (!c.ReadUInt(kMaxMaxval, h.Maxval)) return false;
      haveMaxval = true;
    } else if (word == "TUPLTYPE") {
      // Several TUPLTYPE lines are joined with a blank.
      const std::string part = c.RestOfLine();
      if (!tupleType.empty() && !part.empty()) tupleType += ' ';
      tupleType += part;
    } else {
      c.RestOfLine();  // an unknown header line is not ours to judge
    }
  }
  if (!haveWidth || !haveHeight || !haveDepth || !haveMaxval) return false;
  if (h.Depth < 1 || h.Depth > 4) return false;
  // The tuple type decides only between black-and-white and grey; the depth says the rest.
  h.Bitmap = tupleType.rfind("BLACKANDWHITE", 0) == 0 && h.Maxval == 1 && h.Depth == 1;
  h.Raster = TRaster::Binary;
  return true;
}

// Parses a header from the magic on; leaves the cursor on the first raster byte.
bool ParseHeader(TCursor& c, THeader& h) {
  if (c.Left() < 2 || c.Data[c.Pos] != 'P') return false;
  h = THeader{};
  h.Kind = static_cast<char>(c.Data[c.Pos + 1]);
  c.Pos += 2;
  if (h.Kind == '7') {
    if (c.AtEnd() || !IsSpace(c.Peek())) return false;
    return ParsePamHeader(c, h);
  }
  if (h.Kind < '1' || h.Kind > '6') return false;
  h.Raster = h.Kind <= '3' ? TRaster::Ascii : TRaster::Binary;
  h.Bitmap = h.Kind == '1' || h.Kind == '4';
  h.Depth = (h.Kind == '3' || h.Kind == '6') ? 3 : 1;
  if (!c.ReadUInt(kMaxDimension, h.Width) || !c.ReadUInt(kMaxDimension, h.Height)) return false;
  if (!h.Bitmap && !c.ReadUInt(kMaxMaxval, h.Maxval)) return false;
  // Exactly one whitespace byte separates the header from a binary raster; an ASCII raster is
  // read token by token, so there it only has to be present.
  if (c.AtEnd() || !IsSpace(c.Peek())) return false;
  ++c.Pos;
  return true;
}

TImageFormat FormatOf(const THeader& h) {
  if (h.Bitmap) return ifBinary;
  const bool wide = h.Maxval > 255;
  switch (h.Depth) {
    case 1:
      return wide ? ifGray16 : ifGray8;
    case 2:
      return wide ? ifA16Gray16 : ifA8Gray8;
    case 3:
      return wide ? ifR16G16B16 : ifR8G8B8;
    default:
      return wide ? ifA16R16G16B16 : ifA8R8G8B8;
  }
}

// Where file sample i of a pixel goes in our layout (colour is stored B, G, R[, A]).
constexpr std::array<int, 4> kSlot1 = {0, 0, 0, 0};
constexpr std::array<int, 4> kSlot2 = {0, 1, 0, 0};
constexpr std::array<int, 4> kSlot3 = {2, 1, 0, 0};
constexpr std::array<int, 4> kSlot4 = {2, 1, 0, 3};
const std::array<int, 4>& SlotsOf(uint32_t depth) {
  switch (depth) {
    case 1:
      return kSlot1;
    case 2:
      return kSlot2;
    case 3:
      return kSlot3;
    default:
      return kSlot4;
  }
}

// Scales samples 0..maxval to the full 8- or 16-bit range, rounding to nearest.
class TScaler {
 public:
  explicit TScaler(uint32_t maxval) : FMaxval(maxval), FTop(maxval > 255 ? 65535 : 255) {}
  uint32_t operator()(uint32_t v) const {
    if (v > FMaxval) v = FMaxval;
    if (FMaxval == FTop) return v;
    return static_cast<uint32_t>((static_cast<uint64_t>(v) * FTop + FMaxval / 2) / FMaxval);
  }

 private:
  uint32_t FMaxval;
  uint32_t FTop;
};

// Stores one sample of pixel x in the image's own layout.
inline void PutSample(uint8_t* row, uint32_t x, int slot, uint32_t value, bool wide, uint32_t depth) {
  if (wide) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(row + (static_cast<size_t>(x) * depth + slot) * 2, &v, 2);
  } else {
    row[static_cast<size_t>(x) * depth + slot] = static_cast<uint8_t>(value);
  }
}

bool DecodeBinary(TCursor& c, const THeader& h, TImageData& img) {
  const bool wide = h.Maxval > 255;
  const uint64_t bytesPerSample = wide ? 2 : 1;
  const uint64_t rowBytes = h.Bitmap && h.Kind == '4'
                                ? (static_cast<uint64_t>(h.Width) + 7) / 8
                                : static_cast<uint64_t>(h.Width) * h.Depth * bytesPerSample;
  if (!ProductFits(rowBytes, h.Height, 1, c.Left())) return false;
  if (!NewImage(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height), FormatOf(h), img))
    return false;

  const uint8_t* src = c.Data.data() + c.Pos;
  const TScaler scale(h.Maxval);
  const auto& slots = SlotsOf(h.Depth);
  for (uint32_t y = 0; y < h.Height; ++y, src += rowBytes) {
    uint8_t* row = img.Row(static_cast<int32_t>(y));
    if (h.Kind == '4') {
      for (uint32_t x = 0; x < h.Width; ++x) row[x] = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 1;
    } else if (h.Bitmap) {  // PAM BLACKANDWHITE: a byte per sample, 0 black
      for (uint32_t x = 0; x < h.Width; ++x) row[x] = src[x] ? 1 : 0;
    } else if (wide) {
      const uint8_t* s = src;
      for (uint32_t x = 0; x < h.Width; ++x) {
        for (uint32_t i = 0; i < h.Depth; ++i, s += 2) {
          PutSample(row, x, slots[i], scale(static_cast<uint32_t>(s[0] << 8 | s[1])), true, h.Depth);
        }
      }
    } else {
      const uint8_t* s = src;
      for (uint32_t x = 0; x < h.Width; ++x) {
        for (uint32_t i = 0; i < h.Depth; ++i, ++s) PutSample(row, x, slots[i], scale(*s), false, h.Depth);
      }
    }
  }
  c.Pos += static_cast<size_t>(rowBytes * h.Height);
  return true;
}

bool DecodeAscii(TCursor& c, const THeader& h, TImageData& img) {
  // Every sample takes at least one byte of the file, which bounds what the header may claim.
  if (!ProductFits(h.Width, h.Height, h.Depth, c.Left())) return false;
  if (!NewImage(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height), FormatOf(h), img))
    return false;

  const bool wide = h.Maxval > 255;
  const TScaler scale(h.Maxval);
  const auto& slots = SlotsOf(h.Depth);
  for (uint32_t y = 0; y < h.Height; ++y) {
    uint8_t* row = img.Row(static_cast<int32_t>(y));
    for (uint32_t x = 0; x < h.Width; ++x) {
      if (h.Kind == '1') {
        // PBM digits need no separator between them.
        c.SkipSpaceAndComments();
        if (c.AtEnd()) return false;
        const uint8_t d = c.Peek();
        if (d != '0' && d != '1') return false;
        ++c.Pos;
        row[x] = d == '1' ? 0 : 1;
        continue;
      }
      for (uint32_t i = 0; i < h.Depth; ++i) {
        uint32_t v = 0;
        if (!c.ReadUInt(kMaxMaxval, v)) return false;
        PutSample(row, x, slots[i], scale(v), wide, h.Depth);
      }
    }
  }
  return true;
}

bool DecodeImage(TCursor& c, std::vector<TImageData>& images) {
  THeader h;
  if (!ParseHeader(c, h)) return false;
  if (h.Width == 0 || h.Height == 0 || h.Maxval == 0) return false;
  TImageData img;
  const bool ok = h.Raster == TRaster::Ascii ? DecodeAscii(c, h, img) : DecodeBinary(c, h, img);
  if (!ok) return false;
  images.push_back(std::move(img));
  return true;
}

}  // namespace

bool LoadPnm(TBytes data, TImagingState&, bool all, std::vector<TImageData>& images) {
  TCursor c{data};
  std::vector<TImageData> loaded;
  if (!DecodeImage(c, loaded)) return false;
  while (all) {
    // Further images follow directly (whitespace allowed); anything else after the last image
    // is trailing junk and ignored. A further image that is damaged makes the file damaged.
    while (!c.AtEnd() && IsSpace(c.Peek())) ++c.Pos;
    if (c.Left() < 2 || c.Peek() != 'P' || c.Data[c.Pos + 1] < '1' || c.Data[c.Pos + 1] > '7') break;
    if (!DecodeImage(c, loaded)) return false;
  }
  for (auto& img : loaded) images.push_back(std::move(img));
  return true;
}

}  // namespace pakmill::imaging
