// The PNG/APNG decoder over zlib: every colour type and bit depth, Adam7, CRC checks, pHYs, and
// APNG frames composed into full canvas frames when animation loading is on.
//
// Pixel formats of the result: grey 1-bit -> ifBinary, grey 2/4/8-bit -> ifGray8 (scaled),
// 16-bit -> the 16-bit formats, palettes -> ifIndex8 (tRNS in the palette alpha), grey or RGB with
// a tRNS key -> the matching format with alpha. APNG frames are composed in ifA8R8G8B8 (or
// ifA16R16G16B16 for 16-bit files) and go back to the file's format when all of them are opaque.
//
// Untrusted sizes: a frame's pixel data is allocated only when the compressed data present could
// inflate to it (deflate never expands beyond 1032:1), and through the memory budget.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "imaging/codec.h"
#include "imaging/png_internal.h"
#include "shared/utils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pakmill::imaging {

namespace internal {

namespace {

inline int PaethPredict(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

#if defined(__SSE2__)
// Reconstruction of a 3- or 4-byte pixel per step in 16-bit lanes: the decoder's filters depend
// on the pixel just reconstructed, so the parallelism is across the channels of one pixel.
inline __m128i LoadPixel(const uint8_t* p, size_t bpp) {
  uint32_t v = 0;
  std::memcpy(&v, p, bpp);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}
inline void StorePixel(uint8_t* p, __m128i v, size_t bpp) {
  const uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  std::memcpy(p, &w, bpp);
}
inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
inline __m128i Wrap(__m128i x) { return _mm_and_si128(x, _mm_set1_epi16(0xFF)); }

void UnfilterSse(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (size_t i = 0; i + bpp <= n; i += bpp) {
    const __m128i x = LoadPixel(row + i, bpp);
    const __m128i b = LoadPixel(prev + i, bpp);
    __m128i pred;
    if (type == 1) {
      pred = a;
    } else if (type == 3) {
      pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
      const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
      const __m128i pa = Abs16(bc), pb = Abs16(ac), pc = Abs16(_mm_add_epi16(bc, ac));
      const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
      const __m128i useC = _mm_cmpgt_epi16(pb, pc);
      const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
      pred = _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
      c = b;
    }
    a = Wrap(_mm_add_epi16(x, pred));
    StorePixel(row + i, a, bpp);
  }
}
#endif

}  // namespace

bool UnfilterRow(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  const size_t lead = std::min(bpp, n);
  switch (type) {
    case 0: return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 1:
    case 3:
    case 4: break;
    default: return false;
  }
#if defined(__SSE2__)
  if ((bpp == 3 || bpp == 4) && n % bpp == 0) {
    UnfilterSse(type, row, prev, n, bpp);
    return true;
  }
#endif
  if (type == 1) {
    for (size_t i = lead; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
  } else if (type == 3) {
    for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
    for (size_t i = lead; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
  } else {
    for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
    for (size_t i = lead; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + PaethPredict(row[i - bpp], prev[i], prev[i - bpp]));
  }
  return true;
}

}  // namespace internal

namespace {

using internal::kPngGray;
using internal::kPngGrayAlpha;
using internal::kPngIndexed;
using internal::kPngRgb;
using internal::kPngRgba;
using internal::SwapRgb16;
using internal::SwapRgb8;
using internal::SwapRgba16;
using internal::SwapRgba8;
using internal::SwapSample16;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int64_t kMaxInflateRatio = 1032;  // the most deflate can expand

struct THeader {
  uint32_t Width = 0, Height = 0;
  int Depth = 0, ColorType = 0, Interlace = 0, Channels = 0;
};

struct TTransparency {
  bool Present = false;
  uint16_t Key[3] = {0, 0, 0};  // grey or R, G, B at the sample depth
};

// One APNG frame as its fcTL describes it, with the pieces of its compressed data.
struct TFrame {
  uint32_t Width = 0, Height = 0, X = 0, Y = 0;
  uint16_t DelayNum = 0, DelayDen = 0;
  uint8_t Dispose = 0, Blend = 0;
  std::vector<TBytes> Data;
};

struct TPngFile {
  THeader Header;
  std::vector<TColor32Rec> Palette;  // 256 entries when a PLTE was read
  int PaletteSize = 0;
  TTransparency Trns;
  std::vector<TBytes> Idat;
  std::optional<double> PhysX, PhysY;
  bool HasActl = false;
  bool AnimationValid = true;  // cleared by a sequence or layout error in the animation chunks
  uint32_t NumPlays = 0;
  bool IdatIsFrame = false;  // an fcTL came before the IDAT
  std::vector<TFrame> Frames;
};

bool ValidDepth(int colorType, int depth) {
  switch (colorType) {
    case kPngGray: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPngIndexed: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kPngRgb:
    case kPngGrayAlpha:
    case kPngRgba: return depth == 8 || depth == 16;
    default: return false;
  }
}

int ChannelsOf(int colorType) {
  switch (colorType) {
    case kPngGray:
    case kPngIndexed: return 1;
    case kPngGrayAlpha: return 2;
    case kPngRgb: return 3;
    default: return 4;
  }
}

bool ParseFctl(const uint8_t* p, const THeader& h, TFrame& f) {
  f.Width = GetBE32(p + 4);
  f.Height = GetBE32(p + 8);
  f.X = GetBE32(p + 12);
  f.Y = GetBE32(p + 16);
  f.DelayNum = GetBE16(p + 20);
  f.DelayDen = GetBE16(p + 22);
  f.Dispose = p[24];
  f.Blend = p[25];
  if (f.Width == 0 || f.Height == 0 || f.Dispose > 2 || f.Blend > 1) return false;
  return uint64_t{f.X} + f.Width <= h.Width && uint64_t{f.Y} + f.Height <= h.Height;
}

// The walk over the chunk list between one chunk and the next, with one handler per chunk type.
// A handler returns false for a structural fault, which makes the whole file unreadable; a fault
// in the animation chunks only clears AnimationValid, so that the still image is read anyway.
class TChunkParser {
 public:
  explicit TChunkParser(TPngFile& file) : FFile(file), FHeader(file.Header) {}

  bool Chunk(std::string_view name, const uint8_t* body, uint32_t len) {
    if (!FSeenIhdr && name != "IHDR") return false;
    if (FIdatOpen && name != "IDAT") {
      FIdatOpen = false;
      FIdatClosed = true;
    }
    if (name == "IHDR") return Ihdr(body, len);
    if (name == "PLTE") return Plte(body, len);
    if (name == "tRNS") return Trns(body, len);
    if (name == "IDAT") return Idat(body, len);
    if (name == "IEND") {
      FSeenIend = true;
    } else if (name == "pHYs") {
      Phys(body, len);
    } else if (name == "acTL") {
      Actl(body, len);
    } else if (name == "fcTL") {
      Fctl(body, len);
    } else if (name == "fdAT") {
      Fdat(body, len);
    } else if (!(static_cast<uint8_t>(name[0]) & 0x20)) {
      return false;  // an unknown critical chunk
    }
    return true;
  }

  bool Ended() const { return FSeenIend; }
  bool Complete() const { return FSeenIhdr && FSeenIend && !FFile.Idat.empty(); }

 private:
  bool Ihdr(const uint8_t* body, uint32_t len) {
    if (FSeenIhdr || len != 13) return false;
    FSeenIhdr = true;
    THeader& h = FHeader;
    h.Width = GetBE32(body);
    h.Height = GetBE32(body + 4);
    h.Depth = body[8];
    h.ColorType = body[9];
    h.Interlace = body[12];
    if (h.Width == 0 || h.Height == 0 || h.Width > 0x7FFFFFFFu || h.Height > 0x7FFFFFFFu) return false;
    if (!ValidDepth(h.ColorType, h.Depth) || body[10] != 0 || body[11] != 0 || h.Interlace > 1) return false;
    h.Channels = ChannelsOf(h.ColorType);
    return true;
  }

  bool Plte(const uint8_t* body, uint32_t len) {
    if (len % 3 != 0 || len == 0 || len > 768 || !FFile.Palette.empty() || !FFile.Idat.empty()) return false;
    FFile.PaletteSize = static_cast<int>(len / 3);
    FFile.Palette.assign(256, TColor32Rec{0, 0, 0, 255});
    for (int i = 0; i < FFile.PaletteSize; ++i) {
      FFile.Palette[i] = {body[3 * i + 2], body[3 * i + 1], body[3 * i], 255};
    }
    return true;
  }

  bool Trns(const uint8_t* body, uint32_t len) {
    if (FHeader.ColorType == kPngIndexed) {
      if (FFile.Palette.empty()) return false;
      // Entries beyond the palette are meaningless; writers that add them are common enough.
      const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(FFile.PaletteSize));
      for (uint32_t i = 0; i < n; ++i) FFile.Palette[i].A = body[i];
      FFile.Trns.Present = true;
    } else if (FHeader.ColorType == kPngGray && len == 2) {
      FFile.Trns = {true, {GetBE16(body), 0, 0}};
    } else if (FHeader.ColorType == kPngRgb && len == 6) {
      FFile.Trns = {true, {GetBE16(body), GetBE16(body + 2), GetBE16(body + 4)}};
    }  // tRNS on a type that has alpha, or of a wrong size: ignored as ancillary
    return true;
  }

  void Phys(const uint8_t* body, uint32_t len) {
    if (len == 9 && body[8] == 1) {
      FFile.PhysX = GetBE32(body);
      FFile.PhysY = GetBE32(body + 4);
    }
  }

  void Actl(const uint8_t* body, uint32_t len) {
    if (len == 8 && FFile.Idat.empty() && !FFile.HasActl) {
      FFile.HasActl = true;
      FFile.NumPlays = GetBE32(body + 4);
    }
  }

  void Fctl(const uint8_t* body, uint32_t len) {
    TFrame f;
    if (len != 26 || GetBE32(body) != FSequence++ || !ParseFctl(body, FHeader, f)) {
      FFile.AnimationValid = false;
      return;
    }
    if (FFile.Idat.empty()) {
      // A frame before the IDAT is the default image itself: it covers the whole canvas.
      if (!FFile.Frames.empty() || f.Width != FHeader.Width || f.Height != FHeader.Height || f.X || f.Y) {
        FFile.AnimationValid = false;
        return;
      }
      FFile.IdatIsFrame = true;
    }
    FFile.Frames.push_back(std::move(f));
    FCurrent = FFile.Idat.empty() ? -1 : static_cast<int>(FFile.Frames.size()) - 1;
  }

  void Fdat(const uint8_t* body, uint32_t len) {
    if (len < 4 || GetBE32(body) != FSequence++ || FCurrent < 0) {
      FFile.AnimationValid = false;
      return;
    }
    FFile.Frames[static_cast<size_t>(FCurrent)].Data.emplace_back(body + 4, len - 4);
  }

  bool Idat(const uint8_t* body, uint32_t len) {
    if (FIdatClosed) return false;  // IDAT chunks must be consecutive
    if (FHeader.ColorType == kPngIndexed && FFile.Palette.empty()) return false;
    FIdatOpen = true;
    FFile.Idat.emplace_back(body, len);
    return true;
  }

  TPngFile& FFile;
  THeader& FHeader;
  bool FSeenIhdr = false, FSeenIend = false, FIdatOpen = false, FIdatClosed = false;
  uint32_t FSequence = 0;  // the next sequence number of the animation chunks
  int FCurrent = -1;       // index of the frame whose fdAT chunks are being collected
};

// Walks the chunk list. False for anything structurally broken: a bad CRC, a chunk that runs
// past the data, a missing IHDR/IDAT/IEND, an unknown critical chunk, inconsistent header values.
bool ParseFile(TBytes data, TPngFile& file) {
  if (data.size() < 8 || std::memcmp(data.data(), kSignature, 8) != 0) return false;
  TChunkParser parser(file);
  size_t pos = 8;
  while (pos < data.size() && !parser.Ended()) {
    if (data.size() - pos < 12) return false;
    const uint32_t len = GetBE32(&data[pos]);
    if (len > 0x7FFFFFFFu || data.size() - pos - 12 < len) return false;
    const uint8_t* type = &data[pos + 4];
    const uint8_t* body = &data[pos + 8];
    const uLong crc = crc32(0L, type, len + 4);
    if (static_cast<uint32_t>(crc) != GetBE32(body + len)) return false;
    pos += 12 + size_t{len};
    if (!parser.Chunk(std::string_view(reinterpret_cast<const char*>(type), 4), body, len)) return false;
  }
  return parser.Complete();
}

TImageFormat DecodedFormat(const THeader& h, bool trns) {
  switch (h.ColorType) {
    case kPngGray:
      if (h.Depth == 16) return trns ? ifA16Gray16 : ifGray16;
      if (trns) return ifA8Gray8;
      return h.Depth == 1 ? ifBinary : ifGray8;
    case kPngRgb:
      if (h.Depth == 16) return trns ? ifA16R16G16B16 : ifR16G16B16;
      return trns ? ifA8R8G8B8 : ifR8G8B8;
    case kPngIndexed: return ifIndex8;
    case kPngGrayAlpha: return h.Depth == 16 ? ifA16Gray16 : ifA8Gray8;
    default: return h.Depth == 16 ? ifA16R16G16B16 : ifA8R8G8B8;
  }
}

struct TPass {
  uint32_t X0, Y0, DX, DY;
};
constexpr TPass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr TPass kProgressive[1] = {{0, 0, 1, 1}};

uint32_t PassSize(uint32_t size, uint32_t start, uint32_t step) { return size > start ? (size - start + step - 1) / step : 0; }

// The converters of one scanline, one per colour type: `count` pixels from src (PNG order, big
// endian) to dst, `step` bytes apart (interlaced passes fill every dx-th pixel).
struct TRowTarget {
  uint8_t* Dst;
  size_t Step;
  bool Dense;  // every pixel of the row, in order: whole runs can be copied
};

void ConvertGrayRow(const THeader& h, const TTransparency& trns, TImageFormat format, const uint8_t* src,
                    uint32_t count, TRowTarget t) {
  const int depth = h.Depth;
  uint8_t* dst = t.Dst;
  const bool grayKey = trns.Present && h.ColorType == kPngGray;
  if (depth < 8) {
    const uint32_t mask = (1u << depth) - 1;
    const uint32_t scale = h.ColorType == kPngIndexed || format == ifBinary ? 1 : 255 / mask;
    for (uint32_t i = 0; i < count; ++i, dst += t.Step) {
      const uint32_t bit = i * depth;
      const uint32_t v = (src[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
      dst[0] = static_cast<uint8_t>(v * scale);
      if (grayKey) dst[1] = v == (trns.Key[0] & mask) ? 0 : 255;
    }
  } else if (depth == 8) {
    if (t.Dense && !grayKey) {
      std::memcpy(dst, src, count);
      return;
    }
    for (uint32_t i = 0; i < count; ++i, dst += t.Step) {
      dst[0] = src[i];
      if (grayKey) dst[1] = src[i] == trns.Key[0] ? 0 : 255;
    }
  } else {
    for (uint32_t i = 0; i < count; ++i, dst += t.Step, src += 2) {
      SwapSample16(dst, src);
      if (trns.Present) PutLE16(dst + 2, GetBE16(src) == trns.Key[0] ? 0 : 0xFFFF);
    }
  }
}

void ConvertGrayAlphaRow(int depth, const uint8_t* src, uint32_t count, TRowTarget t) {
  uint8_t* dst = t.Dst;
  if (depth == 8) {
    if (t.Dense) {
      std::memcpy(dst, src, size_t{count} * 2);
      return;
    }
    for (uint32_t i = 0; i < count; ++i, dst += t.Step, src += 2) {
      dst[0] = src[0];
      dst[1] = src[1];
    }
  } else {
    for (uint32_t i = 0; i < count; ++i, dst += t.Step, src += 4) {
      SwapSample16(dst, src);
      SwapSample16(dst + 2, src + 2);
    }
  }
}

void ConvertRgbRow(int depth, const TTransparency& trns, const uint8_t* src, uint32_t count, TRowTarget t) {
  uint8_t* dst = t.Dst;
  if (depth == 8) {
    for (uint32_t i = 0; i < count; ++i, dst += t.Step, src += 3) {
      SwapRgb8(dst, src);
      if (trns.Present) dst[3] = (src[0] == trns.Key[0] && src[1] == trns.Key[1] && src[2] == trns.Key[2]) ? 0 : 255;
    }
  } else {
    for (uint32_t i = 0; i < count; ++i, dst += t.Step, src += 6) {
      SwapRgb16(dst, src);
      if (trns.Present) {
        const bool key = GetBE16(src) == trns.Key[0] && GetBE16(src + 2) == trns.Key[1] &&
                         GetBE16(src + 4) == trns.Key[2];
        PutLE16(dst + 6, key ? 0 : 0xFFFF);
      }
    }
  }
}

void ConvertRgbaRow(int depth, const uint8_t* src, uint32_t count, TRowTarget t) {
  uint8_t* dst = t.Dst;
  if (depth == 8) {
    if (t.Dense) {
      // R, G, B, A -> B, G, R, A as 32-bit words, which the compiler turns into vector code.
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, src + 4 * size_t{i}, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(dst + 4 * size_t{i}, &v, 4);
      }
      return;
    }
    for (uint32_t i = 0; i < count; ++i, dst += t.Step, src += 4) SwapRgba8(dst, src);
  } else {
    for (uint32_t i = 0; i < count; ++i, dst += t.Step, src += 8) SwapRgba16(dst, src);
  }
}

// Writes `count` pixels of one unfiltered scanline into the image row at x0, x0 + dx, ...
void ConvertRow(const THeader& h, const TTransparency& trns, const uint8_t* src, uint32_t count, TImageData& image,
                uint32_t y, uint32_t x0, uint32_t dx) {
  const int bpp = GetFormatInfo(image.Format).BytesPerPixel;
  const TRowTarget target{image.Row(static_cast<int32_t>(y)) + size_t{x0} * bpp, size_t{dx} * bpp, dx == 1};
  switch (h.ColorType) {
    case kPngGray:
    case kPngIndexed: ConvertGrayRow(h, trns, image.Format, src, count, target); break;
    case kPngGrayAlpha: ConvertGrayAlphaRow(h.Depth, src, count, target); break;
    case kPngRgb: ConvertRgbRow(h.Depth, trns, src, count, target); break;
    default: ConvertRgbaRow(h.Depth, src, count, target); break;  // RGBA
  }
}

struct TInflater {
  z_stream Z{};
  bool Live = false;
  ~TInflater() {
    if (Live) inflateEnd(&Z);
  }
};

// The zlib stream of a frame, spread over its IDAT or fdAT pieces, read scanline by scanline
// through a window of inflated bytes (cache-sized, so each row is unfiltered while it is hot).
class TScanlineReader {
 public:
  explicit TScanlineReader(const std::vector<TBytes>& pieces) : FPieces(pieces) {
    FLive = inflateInit(&FZ) == Z_OK;
  }
  ~TScanlineReader() {
    if (FLive) inflateEnd(&FZ);
  }
  TScanlineReader(const TScanlineReader&) = delete;
  TScanlineReader& operator=(const TScanlineReader&) = delete;

  // Exactly n bytes into dst; false when the stream is damaged or ends first.
  bool Read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (FPos == FEnd && !Refill()) return false;
      const size_t take = std::min(n, FEnd - FPos);
      std::memcpy(dst, FWindow.data() + FPos, take);
      FPos += take;
      dst += take;
      n -= take;
    }
    return true;
  }

 private:
  bool Refill() {
    if (!FLive || FEnded) return false;
    if (FWindow.empty()) FWindow.resize(256 * 1024);
    FZ.next_out = FWindow.data();
    FZ.avail_out = static_cast<uInt>(FWindow.size());
    while (FZ.avail_out > 0) {
      if (FZ.avail_in == 0) {
        if (FNext == FPieces.size()) break;
        const TBytes piece = FPieces[FNext++];
        FZ.next_in = const_cast<Bytef*>(piece.data());
        FZ.avail_in = static_cast<uInt>(piece.size());
        continue;
      }
      const int rc = inflate(&FZ, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        FEnded = true;  // data beyond what the image needs is ignored
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    }
    FPos = 0;
    FEnd = FWindow.size() - FZ.avail_out;
    return FEnd > 0;
  }

  const std::vector<TBytes>& FPieces;
  size_t FNext = 0;
  z_stream FZ{};
  bool FLive = false, FEnded = false;
  std::vector<uint8_t> FWindow;
  size_t FPos = 0, FEnd = 0;
};

// Bytes the filtered scanlines of a width x height image take (all Adam7 passes when interlaced).
int64_t RawSize(const THeader& h, uint32_t width, uint32_t height) {
  const std::span<const TPass> passes =
      h.Interlace == 1 ? std::span<const TPass>(kAdam7) : std::span<const TPass>(kProgressive);
  const uint64_t bitsPerPixel = uint64_t(h.Channels) * h.Depth;
  // Up to 2^32 rows of up to 2^35 bytes: the sum saturates instead of wrapping into a small or
  // negative figure that would slip past the plausibility and budget checks.
  int64_t raw = 0;
  for (const TPass& p : passes) {
    const uint64_t pw = PassSize(width, p.X0, p.DX), ph = PassSize(height, p.Y0, p.DY);
    if (pw == 0 || ph == 0) continue;
    const auto rowBytes = static_cast<int64_t>(1 + (pw * bitsPerPixel + 7) / 8);
    if (static_cast<int64_t>(ph) > (INT64_MAX - raw) / rowBytes) return INT64_MAX;
    raw += static_cast<int64_t>(ph) * rowBytes;
  }
  return raw;
}

// Whether `pieces` hold enough compressed bytes to inflate to `raw` bytes at all.
bool Plausible(int64_t raw, const std::vector<TBytes>& pieces) {
  int64_t compressed = 0;
  for (const TBytes& piece : pieces) compressed += static_cast<int64_t>(piece.size());
  return raw <= compressed * kMaxInflateRatio + 1024;
}

// Decodes one (sub)image of width x height from the compressed pieces.
bool DecodeImage(const TPngFile& file, uint32_t width, uint32_t height, const std::vector<TBytes>& pieces,
                 TImageData& image) {
  const THeader& h = file.Header;
  const bool interlaced = h.Interlace == 1;
  const std::span<const TPass> passes = interlaced ? std::span<const TPass>(kAdam7) : std::span<const TPass>(kProgressive);
  const size_t bitsPerPixel = size_t(h.Channels) * h.Depth;
  const size_t filterBpp = std::max<size_t>(1, bitsPerPixel / 8);

  const int64_t raw = RawSize(h, width, height);
  if (!Plausible(raw, pieces)) return false;  // the data cannot back the header

  const TImageFormat format = DecodedFormat(h, file.Trns.Present && h.ColorType != kPngIndexed);
  if (!NewImage(static_cast<int32_t>(width), static_cast<int32_t>(height), format, image)) return false;
  if (format == ifIndex8) image.Palette = file.Palette;

  TScanlineReader reader(pieces);
  std::vector<uint8_t> cur, prev;  // filter byte + scanline
  for (const TPass& p : passes) {
    const uint32_t pw = PassSize(width, p.X0, p.DX), ph = PassSize(height, p.Y0, p.DY);
    if (pw == 0 || ph == 0) continue;
    const size_t rowBytes = (size_t{pw} * bitsPerPixel + 7) / 8;
    cur.assign(rowBytes + 1, 0);
    prev.assign(rowBytes + 1, 0);  // the row above the first row of a pass is zeros
    for (uint32_t r = 0; r < ph; ++r) {
      if (!reader.Read(cur.data(), rowBytes + 1)) return false;
      if (!internal::UnfilterRow(cur[0], cur.data() + 1, prev.data() + 1, rowBytes, filterBpp)) return false;
      ConvertRow(h, file.Trns, cur.data() + 1, pw, image, p.Y0 + r * p.DY, p.X0, p.DX);
      std::swap(cur, prev);
    }
  }
  return true;
}

// ---- APNG composition ----

void ClearRect(TImageData& canvas, const TFrame& f) {
  const size_t bpp = static_cast<size_t>(GetFormatInfo(canvas.Format).BytesPerPixel);
  for (uint32_t y = 0; y < f.Height; ++y) {
    std::memset(canvas.Row(static_cast<int32_t>(f.Y + y)) + f.X * bpp, 0, f.Width * bpp);
  }
}

// Porter-Duff "over" of one channel set; `max` is 255 or 65535.
template <typename T>
void BlendOver(T* dst, const T* src, uint64_t max) {
  const uint64_t sa = src[3];
  if (sa == max) {
    std::memcpy(dst, src, 4 * sizeof(T));
    return;
  }
  if (sa == 0) return;
  const uint64_t da = dst[3];
  const uint64_t outA = sa * max + da * (max - sa);  // scaled by max
  if (outA == 0) return;
  for (int i = 0; i < 3; ++i) {
    const uint64_t v = (uint64_t{src[i]} * sa * max + uint64_t{dst[i]} * da * (max - sa) + outA / 2) / outA;
    dst[i] = static_cast<T>(std::min(v, max));
  }
  dst[3] = static_cast<T>((outA + max / 2) / max);
}

void Blit(TImageData& canvas, const TImageData& sub, const TFrame& f) {
  const size_t bpp = static_cast<size_t>(GetFormatInfo(canvas.Format).BytesPerPixel);
  for (uint32_t y = 0; y < f.Height; ++y) {
    uint8_t* d = canvas.Row(static_cast<int32_t>(f.Y + y)) + f.X * bpp;
    const uint8_t* s = sub.Row(static_cast<int32_t>(y));
    if (f.Blend == 0) {
      std::memcpy(d, s, f.Width * bpp);
      continue;
    }
    for (uint32_t x = 0; x < f.Width; ++x, d += bpp, s += bpp) {
      if (canvas.Format == ifA8R8G8B8) {
        BlendOver<uint8_t>(d, s, 255);
      } else {
        uint16_t dv[4], sv[4];
        std::memcpy(dv, d, 8);
        std::memcpy(sv, s, 8);
        BlendOver<uint16_t>(dv, sv, 65535);
        std::memcpy(d, dv, 8);
      }
    }
  }
}

double DelayMs(const TFrame& f) {
  const double den = f.DelayDen == 0 ? 100.0 : f.DelayDen;
  return std::round(f.DelayNum * 1000.0 / den);
}

bool FullyOpaque(const TImageData& image) {
  if (image.Format == ifA8R8G8B8) {
    for (size_t i = 3; i < image.Bits.size(); i += 4) {
      if (image.Bits[i] != 255) return false;
    }
    return true;
  }
  for (size_t i = 6; i + 1 < image.Bits.size(); i += 8) {
    if (image.Bits[i] != 0xFF || image.Bits[i + 1] != 0xFF) return false;
  }
  return true;
}

// Frames are composed with alpha; when nothing of the animation is transparent, they go back to
// the file's own pixel format (grey, RGB or its palette), so a re-encoded animation keeps its
// colour type as well as its pixels.
void RestoreSourceFormat(const TPngFile& file, std::vector<TImageData>& frames) {
  const THeader& h = file.Header;
  if (h.ColorType == kPngGrayAlpha || h.ColorType == kPngRgba) return;
  if (!std::all_of(frames.begin(), frames.end(), FullyOpaque)) return;
  if (h.ColorType != kPngIndexed) {
    for (auto& f : frames) ConvertImage(f, DecodedFormat(h, false));
    return;
  }
  // Opaque composed pixels of a palette file are palette colours: map them back to their index.
  std::unordered_map<uint32_t, uint8_t> index;
  for (int i = file.PaletteSize - 1; i >= 0; --i) {
    const TColor32Rec& c = file.Palette[static_cast<size_t>(i)];
    if (c.A == 255) index[(uint32_t{c.R} << 16) | (uint32_t{c.G} << 8) | c.B] = static_cast<uint8_t>(i);
  }
  std::vector<TImageData> indexed(frames.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    if (!NewImage(frames[f].Width, frames[f].Height, ifIndex8, indexed[f])) return;
    indexed[f].Palette = file.Palette;
    const uint8_t* p = frames[f].Bits.data();
    for (uint8_t& out : indexed[f].Bits) {
      const auto it = index.find((uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]);
      if (it == index.end()) return;  // not a palette colour after all: keep truecolour
      out = it->second;
      p += 4;
    }
  }
  frames = std::move(indexed);
}

bool ComposeFrames(const TPngFile& file, TImagingState& state, bool all, std::vector<TImageData>& images) {
  const THeader& h = file.Header;
  const TImageFormat canvasFormat = h.Depth == 16 ? ifA16R16G16B16 : ifA8R8G8B8;
  TImageData canvas;
  if (!NewImage(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height), canvasFormat, canvas)) return false;
  int64_t total = 0;
  const int64_t frameBytes = static_cast<int64_t>(canvas.Bits.size());
  std::vector<TImageData> out;
  for (size_t i = 0; i < file.Frames.size(); ++i) {
    const TFrame& f = file.Frames[i];
    const std::vector<TBytes>& pieces = (i == 0 && file.IdatIsFrame) ? file.Idat : f.Data;
    if (pieces.empty()) return false;
    TImageData sub;
    if (!DecodeImage(file, f.Width, f.Height, pieces, sub)) return false;
    if (!ConvertImage(sub, canvasFormat)) return false;
    // A first frame cannot restore what was before it: "previous" acts as "background" there.
    const int dispose = (i == 0 && f.Dispose == 2) ? 1 : f.Dispose;
    TImageData saved;
    if (dispose == 2) saved = canvas;
    Blit(canvas, sub, f);
    total += frameBytes;
    CheckMemoryTotal(total);
    CheckMemoryBudget(frameBytes);  // the copy kept
    out.push_back(canvas);
    state.Metadata().SetMetaItem(kMetaFrameDelay, DelayMs(f), static_cast<int>(out.size() - 1));
    if (!all) break;
    if (dispose == 1) ClearRect(canvas, f);
    if (dispose == 2) canvas = std::move(saved);
  }
  state.Metadata().SetMetaItem(kMetaAnimationLoops, file.NumPlays, 0);
  RestoreSourceFormat(file, out);
  for (auto& image : out) images.push_back(std::move(image));
  return true;
}

}  // namespace

bool LoadPng(TBytes data, TImagingState& state, bool all, std::vector<TImageData>& images) {
  TPngFile file;
  if (!ParseFile(data, file)) return false;
  // The default image always spans the whole canvas, so its data must be able to back the
  // header's size even when it is not decoded (an APNG whose IDAT is no frame).
  if (!Plausible(RawSize(file.Header, file.Header.Width, file.Header.Height), file.Idat)) return false;
  const bool animated = state.GetOption(ImagingPNGLoadAnimated) != 0 && file.HasActl && !file.Frames.empty();
  if (animated) {
    if (!file.AnimationValid) return false;
    if (!ComposeFrames(file, state, all, images)) return false;
  } else {
    TImageData image;
    if (!DecodeImage(file, file.Header.Width, file.Header.Height, file.Idat, image)) return false;
    images.push_back(std::move(image));
  }
  if (file.PhysX) {
    state.Metadata().SetMetaItem(kMetaPhysicalResX, *file.PhysX, 0);
    state.Metadata().SetMetaItem(kMetaPhysicalResY, *file.PhysY, 0);
  }
  return true;
}

}  // namespace pakmill::imaging
