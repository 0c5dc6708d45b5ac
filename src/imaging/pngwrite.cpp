// The PNG/APNG encoder: pixel format choice, scanline serialisation and filtering, one zlib
// stream per frame in a single IDAT/fdAT chunk, and the animation chunks.
//
// The file holds exactly: signature, IHDR, PLTE + tRNS (indexed only), pHYs (when the saving
// metadata has a physical resolution), acTL (several images), then per image fcTL (several
// images) and IDAT/fdAT, and IEND. Metadata is taken from the saving set only.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "imaging/codec.h"
#include "imaging/png_internal.h"
#include "shared/deflaters.h"
#include "shared/utils.h"

namespace pakmill::imaging {

namespace internal {

TImageFormat PngStoredFormat(TImageFormat format) {
  switch (format) {
    case ifIndex8:
    case ifBinary:
    case ifGray8:
    case ifA8Gray8:
    case ifGray16:
    case ifA16Gray16:
    case ifR8G8B8:
    case ifA8R8G8B8:
    case ifR16G16B16:
    case ifA16R16G16B16: return format;
    case ifGray32:
    case ifGray64: return ifGray16;
    case ifR32F:
    case ifR32G32B32F: return ifR16G16B16;
    case ifA32R32G32B32F: return ifA16R16G16B16;
    default: return GetFormatInfo(format).HasAlpha ? ifA8R8G8B8 : ifR8G8B8;
  }
}

TPngLayout PngLayoutOf(TImageFormat stored) {
  switch (stored) {
    case ifIndex8: return {kPngIndexed, 8, 1};
    case ifBinary: return {kPngGray, 1, 1};
    case ifGray8: return {kPngGray, 8, 1};
    case ifGray16: return {kPngGray, 16, 2};
    case ifA8Gray8: return {kPngGrayAlpha, 8, 2};
    case ifA16Gray16: return {kPngGrayAlpha, 16, 4};
    case ifR8G8B8: return {kPngRgb, 8, 3};
    case ifR16G16B16: return {kPngRgb, 16, 6};
    case ifA8R8G8B8: return {kPngRgba, 8, 4};
    case ifA16R16G16B16: return {kPngRgba, 16, 8};
    default: return {};
  }
}

namespace {

inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

// The encoder's filter reads only the unfiltered rows, so every loop below is free of
// loop-carried dependencies and vectorises.
void FilterRow(int type, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  const size_t lead = std::min(bpp, n);
  switch (type) {
    case 0: std::memcpy(out, cur, n); break;
    case 1:
      std::memcpy(out, cur, lead);
      for (size_t i = lead; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
      for (size_t i = lead; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
      break;
    case 4:
      for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);  // a = c = 0 here
      for (size_t i = lead; i < n; ++i) {
        out[i] = static_cast<uint8_t>(cur[i] - Paeth(cur[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
    default: break;
  }
}

uint64_t FilterCost(const uint8_t* filtered, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = static_cast<int8_t>(filtered[i]);
    sum += static_cast<uint64_t>(v < 0 ? -v : v);
  }
  return sum;
}

void SerializeRow(const TImageData& image, int32_t y, uint8_t* out) {
  const uint8_t* p = image.Row(y);
  const size_t w = static_cast<size_t>(image.Width);
  switch (image.Format) {
    case ifIndex8:
    case ifGray8:
    case ifA8Gray8: std::memcpy(out, p, static_cast<size_t>(image.RowBytes())); break;
    case ifBinary: {
      std::memset(out, 0, (w + 7) / 8);
      for (size_t x = 0; x < w; ++x) {
        if (p[x]) out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
      }
      break;
    }
    case ifGray16:
    case ifA16Gray16: {
      const size_t n = static_cast<size_t>(image.RowBytes()) / 2;
      for (size_t i = 0; i < n; ++i) SwapSample16(out + 2 * i, p + 2 * i);
      break;
    }
    case ifR8G8B8:
      for (size_t x = 0; x < w; ++x, p += 3, out += 3) SwapRgb8(out, p);
      break;
    case ifA8R8G8B8:
      for (size_t x = 0; x < w; ++x, p += 4, out += 4) SwapRgba8(out, p);
      break;
    case ifR16G16B16:
      for (size_t x = 0; x < w; ++x, p += 6, out += 6) SwapRgb16(out, p);
      break;
    case ifA16R16G16B16:
      for (size_t x = 0; x < w; ++x, p += 8, out += 8) SwapRgba16(out, p);
      break;
    default: break;
  }
}

}  // namespace internal

namespace {

using internal::TPngLayout;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;

void WriteChunk(TStream& st, const char (&type)[5], std::span<const uint8_t> data) {
  uint8_t head[8];
  PutBE32(head, static_cast<uint32_t>(data.size()));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0L, head + 4, 4);
  // crc32 takes a uInt length; feed large chunks in pieces.
  for (size_t done = 0; done < data.size();) {
    const size_t piece = std::min<size_t>(data.size() - done, 1u << 30);
    crc = crc32(crc, data.data() + done, static_cast<uInt>(piece));
    done += piece;
  }
  uint8_t tail[4];
  PutBE32(tail, static_cast<uint32_t>(crc));
  st.WriteBuffer(head, 8);
  if (!data.empty()) st.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  st.WriteBuffer(tail, 4);
}

struct TDeflater {
  z_stream Z{};
  bool Live = false;
  ~TDeflater() {
    if (Live) deflateEnd(&Z);
  }
};

// Filtered scanlines of one frame, compressed as one zlib stream appended to `out`.
bool CompressFrame(const TImageData& image, const TPngLayout& layout, const TImagingState& state,
                   std::vector<uint8_t>& out) {
  const int preFilter = state.GetOption(ImagingPNGPreFilter);
  const size_t width = static_cast<size_t>(image.Width);
  const size_t rowBytes = layout.BitDepth == 1 ? (width + 7) / 8 : width * layout.BytesPerPixel;
  const size_t bpp = std::max<size_t>(1, layout.BytesPerPixel);

  TDeflater d;
  if (deflateInit2(&d.Z, state.GetOption(ImagingPNGCompressLevel), Z_DEFLATED, 15, 8,
                   state.GetOption(ImagingPNGZLibStrategy)) != Z_OK) {
    return false;
  }
  d.Live = true;

  std::vector<uint8_t> prev(rowBytes, 0), cur(rowBytes);
  const bool adaptive = preFilter == 6 && layout.BitDepth >= 8 && layout.ColorType != internal::kPngIndexed;
  std::vector<uint8_t> filtered((rowBytes + 1) * (adaptive ? 5 : 1));
  int fixedType = 0;
  if (preFilter <= 4) {
    fixedType = preFilter;
  } else if (preFilter == 5) {
    fixedType = (layout.ColorType == internal::kPngRgb || layout.ColorType == internal::kPngRgba) ? 4 : 0;
  }

  const size_t start = out.size();
  size_t used = start;
  auto feed = [&](const uint8_t* data, size_t n, int flush) {
    d.Z.next_in = const_cast<Bytef*>(data);
    d.Z.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (used == out.size()) {
        out.resize(std::max<size_t>(out.size() + 65536, start + (out.size() - start) * 2));
      }
      d.Z.next_out = out.data() + used;
      const size_t room = std::min<size_t>(out.size() - used, std::numeric_limits<uInt>::max());
      d.Z.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&d.Z, flush);
      used += room - d.Z.avail_out;
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (flush == Z_NO_FLUSH && d.Z.avail_in == 0) return true;
    }
  };

  for (int32_t y = 0; y < image.Height; ++y) {
    internal::SerializeRow(image, y, cur.data());
    const uint8_t* row = filtered.data();
    if (adaptive) {
      uint64_t best = std::numeric_limits<uint64_t>::max();
      for (int t = 0; t < 5; ++t) {
        uint8_t* f = filtered.data() + t * (rowBytes + 1);
        f[0] = static_cast<uint8_t>(t);
        internal::FilterRow(t, cur.data(), prev.data(), rowBytes, bpp, f + 1);
        const uint64_t cost = internal::FilterCost(f + 1, rowBytes);
        if (cost < best) {  // strict: the lower type wins a tie
          best = cost;
          row = f;
        }
      }
    } else {
      filtered[0] = static_cast<uint8_t>(fixedType);
      internal::FilterRow(fixedType, cur.data(), prev.data(), rowBytes, bpp, filtered.data() + 1);
    }
    if (!feed(row, rowBytes + 1, Z_NO_FLUSH)) return false;
    std::swap(prev, cur);
  }
  if (!feed(nullptr, 0, Z_FINISH)) return false;
  out.resize(used);
  // Every frame's data is held until the whole file is written, and the buffer grew in 64 KB
  // steps: without this, thousands of tiny frames (a small animated GIF) would take gigabytes.
  out.shrink_to_fit();
  return true;
}

bool SamePalette(const TImageData& a, const TImageData& b) { return a.Palette == b.Palette; }

bool AnyTranslucent(const std::vector<TColor32Rec>& palette) {
  return std::any_of(palette.begin(), palette.end(), [](const TColor32Rec& c) { return c.A != 255; });
}

bool Valid(const TImageData& image) {
  const auto& info = GetFormatInfo(image.Format);
  if (image.Width <= 0 || image.Height <= 0 || info.BytesPerPixel == 0) return false;
  return static_cast<int64_t>(image.Bits.size()) == image.RowBytes() * image.Height;
}

// A copy of `image` in `format` (ifIndex8 keeps the palette of an indexed source).
TImageData Converted(const TImageData& image, TImageFormat format) {
  TImageData copy = image;
  if (copy.Format == ifIndex8 && copy.Palette.size() != 256) copy.Palette.resize(256, TColor32Rec{0, 0, 0, 255});
  if (!ConvertImage(copy, format)) return {};
  return copy;
}

uint32_t RoundResolution(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(std::llround(v));
}

// The format all frames are stored in: the first frame's, unless it is indexed and the frames
// do not share its palette.
TImageFormat StoredFormatOf(const std::vector<TImageData>& images) {
  TImageFormat stored = internal::PngStoredFormat(images[0].Format);
  if (stored == ifIndex8) {
    // PNG has one palette for all frames: frames with other palettes (GIF local colour tables)
    // could only be mapped to it with loss, so such a sequence is stored as truecolour instead.
    bool shared = true, translucent = AnyTranslucent(images[0].Palette);
    for (size_t i = 1; i < images.size(); ++i) {
      if (images[i].Format != ifIndex8 || !SamePalette(images[i], images[0])) shared = false;
      translucent = translucent || GetFormatInfo(images[i].Format).HasAlpha ||
                    (images[i].Format == ifIndex8 && AnyTranslucent(images[i].Palette));
    }
    if (!shared) stored = translucent ? ifA8R8G8B8 : ifR8G8B8;
  }
  return stored;
}

// The frames in the stored format, the first one on a canvas as large as the largest frame;
// `owned` holds the ones that needed a conversion or the canvas. False when a conversion fails.
bool PrepareFrames(const std::vector<TImageData>& images, TImageFormat stored, std::vector<TImageData>& owned,
                   std::vector<const TImageData*>& frames) {
  int32_t canvasW = 0, canvasH = 0;
  for (const auto& image : images) {
    canvasW = std::max(canvasW, image.Width);
    canvasH = std::max(canvasH, image.Height);
  }
  owned.assign(images.size(), TImageData{});
  frames.assign(images.size(), nullptr);
  for (size_t i = 0; i < images.size(); ++i) {
    const bool needCanvas = i == 0 && (canvasW > images[0].Width || canvasH > images[0].Height);
    const bool needPalette = images[i].Format == ifIndex8 && images[i].Palette.size() != 256;
    if (images[i].Format == stored && !needCanvas && !needPalette) {
      frames[i] = &images[i];
      continue;
    }
    owned[i] = Converted(images[i], stored);
    if (owned[i].Empty()) return false;
    if (needCanvas) {
      TImageData canvas;
      if (!NewImage(canvasW, canvasH, stored, canvas)) return false;
      canvas.Palette = owned[i].Palette;
      for (int32_t y = 0; y < owned[i].Height; ++y) {
        std::memcpy(canvas.Row(y), owned[i].Row(y), static_cast<size_t>(owned[i].RowBytes()));
      }
      owned[i] = std::move(canvas);
    }
    frames[i] = &owned[i];
  }
  return true;
}

// The image data chunk of every frame; an fdAT's starts with its sequence number.
bool CompressFrames(const std::vector<const TImageData*>& frames, const TPngLayout& layout,
                    const TImagingState& state, std::vector<std::vector<uint8_t>>& data) {
  data.resize(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      data[i].resize(4);
      PutBE32(data[i].data(), static_cast<uint32_t>(2 * i));  // fcTL i is 2i - 1, its fdAT 2i
    }
    if (!CompressFrame(*frames[i], layout, state, data[i])) return false;
    if (data[i].size() > kMaxChunkLength) return false;  // a chunk holds at most 2^31 - 1 bytes
  }
  return true;
}

// IHDR, and PLTE with tRNS for an indexed image: all 256 entries, or with `trim` only those up
// to the highest index used and the alpha values up to the last translucent one.
void WriteHeaderChunks(TStream& st, const TImageData& first, TImageFormat stored, const TPngLayout& layout,
                       bool trim = false, size_t used = 256) {
  uint8_t ihdr[13];
  PutBE32(ihdr, static_cast<uint32_t>(first.Width));
  PutBE32(ihdr + 4, static_cast<uint32_t>(first.Height));
  ihdr[8] = static_cast<uint8_t>(layout.BitDepth);
  ihdr[9] = static_cast<uint8_t>(layout.ColorType);
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  WriteChunk(st, "IHDR", ihdr);

  if (stored == ifIndex8) {
    std::array<uint8_t, 768> plte{};
    std::array<uint8_t, 256> trns{};
    for (int i = 0; i < 256; ++i) {
      const TColor32Rec& c = first.Palette[static_cast<size_t>(i)];
      plte[3 * i] = c.R;
      plte[3 * i + 1] = c.G;
      plte[3 * i + 2] = c.B;
      trns[i] = c.A;
    }
    if (!trim) {
      WriteChunk(st, "PLTE", plte);
      if (AnyTranslucent(first.Palette)) WriteChunk(st, "tRNS", trns);
      return;
    }
    size_t alphas = 0;
    for (size_t i = 0; i < used; ++i) {
      if (trns[i] != 255) alphas = i + 1;
    }
    WriteChunk(st, "PLTE", std::span<const uint8_t>(plte.data(), 3 * used));
    if (alphas > 0) WriteChunk(st, "tRNS", std::span<const uint8_t>(trns.data(), alphas));
  }
}

// pHYs, when the saving metadata has a physical resolution (one axis stands for a missing one).
void WritePhysicalResolution(TStream& st, const TMetadata& meta) {
  const bool hasResX = meta.HasMetaItemForSaving(kMetaPhysicalResX, 0);
  const bool hasResY = meta.HasMetaItemForSaving(kMetaPhysicalResY, 0);
  if (!hasResX && !hasResY) return;
  const double rx = meta.GetMetaItemForSaving(hasResX ? kMetaPhysicalResX : kMetaPhysicalResY, 0);
  const double ry = meta.GetMetaItemForSaving(hasResY ? kMetaPhysicalResY : kMetaPhysicalResX, 0);
  const uint32_t px = RoundResolution(rx), py = RoundResolution(ry);
  if (px != 0 && py != 0) {
    uint8_t phys[9];
    PutBE32(phys, px);
    PutBE32(phys + 4, py);
    phys[8] = 1;  // metre
    WriteChunk(st, "pHYs", phys);
  }
}

void WriteAnimationControl(TStream& st, size_t frameCount, const TMetadata& meta) {
  uint8_t actl[8];
  PutBE32(actl, static_cast<uint32_t>(frameCount));
  double loops = meta.GetMetaItemForSaving(kMetaAnimationLoops, 0, 0);
  if (!std::isfinite(loops) || loops < 0) loops = 0;
  PutBE32(actl + 4, static_cast<uint32_t>(std::min(loops, 2147483647.0)));
  WriteChunk(st, "acTL", actl);
}

void WriteFrameControl(TStream& st, const TImageData& frame, size_t index, uint32_t sequence,
                       const TMetadata& meta) {
  uint8_t fctl[26];
  uint32_t num = 1, den = 3;  // a third of a second when the frame has no delay
  if (meta.HasMetaItemForSaving(kMetaFrameDelay, static_cast<int>(index))) {
    const double ms = meta.GetMetaItemForSaving(kMetaFrameDelay, static_cast<int>(index));
    const int64_t whole = std::isfinite(ms) && std::fabs(ms) < 9e18 ? static_cast<int64_t>(ms) : 0;
    num = static_cast<uint32_t>(whole) & 0xFFFFu;
    den = 1000;
  }
  PutBE32(fctl, sequence);
  PutBE32(fctl + 4, static_cast<uint32_t>(frame.Width));
  PutBE32(fctl + 8, static_cast<uint32_t>(frame.Height));
  PutBE32(fctl + 12, 0);
  PutBE32(fctl + 16, 0);
  PutBE16(fctl + 20, static_cast<uint16_t>(num));
  PutBE16(fctl + 22, static_cast<uint16_t>(den));
  fctl[24] = 0;  // dispose_op none
  fctl[25] = 0;  // blend_op source
  WriteChunk(st, "fcTL", fctl);
}

// ---- The smallest encoding ----

// Row-filter strategies: each fixed type, and per row the type of the least sum of absolute
// differences.
constexpr int kFilterStrategies = 6;
constexpr int kAdaptive = 5;

// The filtered scanlines of one frame, the filter byte leading each row.
std::vector<uint8_t> FilteredRows(const TImageData& image, const TPngLayout& layout, int strategy) {
  const size_t width = static_cast<size_t>(image.Width);
  const size_t rowBytes = layout.BitDepth == 1 ? (width + 7) / 8 : width * layout.BytesPerPixel;
  const size_t bpp = std::max<size_t>(1, layout.BytesPerPixel);
  std::vector<uint8_t> out((rowBytes + 1) * static_cast<size_t>(image.Height));
  std::vector<uint8_t> prev(rowBytes, 0), cur(rowBytes), trial(rowBytes);
  for (int32_t y = 0; y < image.Height; ++y) {
    internal::SerializeRow(image, y, cur.data());
    uint8_t* row = out.data() + static_cast<size_t>(y) * (rowBytes + 1);
    int type = strategy;
    if (strategy == kAdaptive) {
      uint64_t best = std::numeric_limits<uint64_t>::max();
      for (int t = 0; t < 5; ++t) {
        internal::FilterRow(t, cur.data(), prev.data(), rowBytes, bpp, trial.data());
        const uint64_t cost = internal::FilterCost(trial.data(), rowBytes);
        if (cost < best) {
          best = cost;
          type = t;
        }
      }
    }
    row[0] = static_cast<uint8_t>(type);
    internal::FilterRow(type, cur.data(), prev.data(), rowBytes, bpp, row + 1);
    std::swap(prev, cur);
  }
  return out;
}

// One way to store the frames: the format, the frames in it and the palette entries used.
struct TPngCandidate {
  TImageFormat format = ifUnknown;
  std::vector<TImageData> frames;
  size_t paletteUsed = 256;
};

bool IsWide(TImageFormat f) { return f == ifGray16 || f == ifA16Gray16 || f == ifR16G16B16 || f == ifA16R16G16B16; }

TImageFormat NarrowOf(TImageFormat f) {
  switch (f) {
    case ifGray16: return ifGray8;
    case ifA16Gray16: return ifA8Gray8;
    case ifR16G16B16: return ifR8G8B8;
    default: return ifA8R8G8B8;
  }
}

// 16-bit samples whose two bytes are equal are 8-bit values scaled by 257: the 8-bit frames,
// or nothing when any sample is not.
std::optional<std::vector<TImageData>> NarrowedLosslessly(const std::vector<TImageData>& frames) {
  std::vector<TImageData> out;
  for (const TImageData& f : frames) {
    const size_t samples = f.Bits.size() / 2;
    TImageData n;
    if (!NewImage(f.Width, f.Height, NarrowOf(f.Format), n)) return std::nullopt;
    for (size_t i = 0; i < samples; ++i) {
      const uint16_t v = static_cast<uint16_t>(f.Bits[2 * i] | (f.Bits[2 * i + 1] << 8));
      if (v % 257 != 0) return std::nullopt;
      n.Bits[i] = static_cast<uint8_t>(v / 257);
    }
    out.push_back(std::move(n));
  }
  return out;
}

// The reductions of 8-bit frames (grey, grey with alpha, RGB, RGBA) that lose nothing: to a
// palette when 256 colours or fewer are used, to grey when every colour is grey, to no alpha
// when every pixel is opaque. Every frame counts: an animation has one format.
void AddReductions(const std::vector<TImageData>& frames, std::vector<TPngCandidate>& out) {
  const TImageFormat f = frames[0].Format;
  if (f != ifA8R8G8B8 && f != ifR8G8B8 && f != ifA8Gray8 && f != ifGray8) return;
  std::vector<TImageData> rgba;
  for (const TImageData& frame : frames) {
    TImageData c = Converted(frame, ifA8R8G8B8);
    if (c.Empty()) return;
    rgba.push_back(std::move(c));
  }
  bool opaque = true, grey = true;
  std::unordered_set<uint32_t> colours;
  for (const TImageData& c : rgba) {
    for (size_t i = 0; i + 3 < c.Bits.size(); i += 4) {
      const uint8_t* p = c.Bits.data() + i;  // B, G, R, A
      opaque = opaque && p[3] == 255;
      grey = grey && p[0] == p[1] && p[1] == p[2];
      if (colours.size() <= 256) colours.insert(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24));
    }
  }
  auto add = [&](TImageFormat target, const std::vector<TImageData>& from) {
    TPngCandidate c;
    c.format = target;
    for (const TImageData& frame : from) {
      c.frames.push_back(Converted(frame, target));
      if (c.frames.back().Empty()) return;
    }
    out.push_back(std::move(c));
  };
  const bool colour = f == ifA8R8G8B8 || f == ifR8G8B8;
  if (grey && colour) add(opaque ? ifGray8 : ifA8Gray8, rgba);
  if (opaque && f == ifA8Gray8) add(ifGray8, rgba);
  if (opaque && !grey && f == ifA8R8G8B8) add(ifR8G8B8, rgba);
  // Grey without alpha is one byte a pixel already, and has no palette to carry.
  if (colours.size() <= 256 && !(grey && opaque)) {
    // The translucent colours first, so that tRNS ends early; each group in value order.
    std::vector<uint32_t> sorted(colours.begin(), colours.end());
    std::sort(sorted.begin(), sorted.end(), [](uint32_t a, uint32_t b) {
      const bool ta = (a >> 24) != 255, tb = (b >> 24) != 255;
      return ta != tb ? ta : a < b;
    });
    std::map<uint32_t, uint8_t> index;
    TPngCandidate c;
    c.format = ifIndex8;
    c.paletteUsed = sorted.size();
    std::vector<TColor32Rec> palette(256, TColor32Rec{0, 0, 0, 255});
    for (size_t i = 0; i < sorted.size(); ++i) {
      const uint32_t v = sorted[i];
      palette[i] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
      index[v] = static_cast<uint8_t>(i);
    }
    for (const TImageData& frame : rgba) {
      TImageData ix;
      if (!NewImage(frame.Width, frame.Height, ifIndex8, ix)) return;
      ix.Palette = palette;
      for (size_t i = 0, j = 0; i + 3 < frame.Bits.size(); i += 4, ++j) {
        const uint8_t* p = frame.Bits.data() + i;
        ix.Bits[j] = index[p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24)];
      }
      c.frames.push_back(std::move(ix));
    }
    out.push_back(std::move(c));
  }
}

// Zopfli with its own choice of blocks costs 0.1 s or more a call once the data is a few
// kilobytes, and deflates some 100 KB a second beyond that; on the textures of a realistic mix
// it saves 0.1 % over libdeflate's strongest level. It is tried on small images only (filtered
// data up to this size), where a call costs a fraction of a second at most.
constexpr size_t kPngZopfliMaxSize = 16384;

// The image data of every frame of a candidate at one filter strategy, deflated by `d`; an
// fdAT's starts with its sequence number.
bool DeflateCandidate(const TPngCandidate& c, int strategy, bool strongest, TLibDeflater& d,
                      std::vector<std::vector<uint8_t>>& data, size_t& total) {
  const TPngLayout layout = internal::PngLayoutOf(c.format);
  data.assign(c.frames.size(), {});
  total = 0;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const std::vector<uint8_t> rows = FilteredRows(c.frames[i], layout, strategy);
    std::vector<uint8_t> z;
    const bool ok = strongest ? CompressSmallest(d, rows, TDeflateWrap::Zlib, SIZE_MAX, z, kPngZopfliMaxSize)
                              : d.Compress(rows, TDeflateWrap::Zlib, SIZE_MAX, z);
    if (!ok) return false;
    if (i > 0) {
      data[i].resize(4);
      PutBE32(data[i].data(), static_cast<uint32_t>(2 * i));
    }
    data[i].insert(data[i].end(), z.begin(), z.end());
    if (data[i].size() > kMaxChunkLength) return false;
    total += data[i].size();
  }
  return true;
}

bool SavePngReference(TStream& st, const std::vector<TImageData>& images, TImagingState& state);

// What follows the header chunks: the animation control when there is more than one frame, then
// each frame's control and data chunks in sequence order (IDAT for the first, fdAT after), and
// the end chunk. `data` holds each frame's compressed rows.
void WriteFramesAndEnd(TStream& st, const std::vector<const TImageData*>& frames,
                       const std::vector<std::vector<uint8_t>>& data, const TMetadata& meta) {
  const bool animated = frames.size() > 1;
  if (animated) WriteAnimationControl(st, frames.size(), meta);
  uint32_t sequence = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (animated) WriteFrameControl(st, *frames[i], i, sequence++, meta);
    if (i == 0) {
      WriteChunk(st, "IDAT", data[i]);
    } else {
      ++sequence;
      WriteChunk(st, "fdAT", data[i]);
    }
  }
  WriteChunk(st, "IEND", {});
}

// Every lossless form of the frames at every filter strategy, deflated by libdeflate's
// strongest level; the smallest file (palette and transparency chunks counted) is deflated once
// more with zopfli too, and keeps what is smaller. The reference encoding is made as well, and
// written instead when it is smaller still (zlib's filtered strategy wins on some images).
bool SavePngSmallest(TStream& out, const std::vector<TImageData>& images, TImagingState& state) {
  TMemoryStream st;
  const TMetadata& meta = state.Metadata();
  const TImageFormat stored = StoredFormatOf(images);
  std::vector<TImageData> owned;
  std::vector<const TImageData*> frames;
  if (!PrepareFrames(images, stored, owned, frames)) return false;

  std::vector<TPngCandidate> candidates(1);
  candidates[0].format = stored;
  for (const TImageData* f : frames) candidates[0].frames.push_back(*f);
  // The frames converted for storing are copied into the first candidate: from here on, only
  // the candidates are read.
  owned.clear();
  frames.clear();
  if (IsWide(stored)) {
    if (std::optional<std::vector<TImageData>> narrow = NarrowedLosslessly(candidates[0].frames)) {
      TPngCandidate c;
      c.format = NarrowOf(stored);
      c.frames = std::move(*narrow);
      candidates.push_back(std::move(c));
    }
  }
  if (!IsWide(candidates.back().format)) {
    const std::vector<TImageData> base = candidates.back().frames;
    AddReductions(base, candidates);
  }
  // An indexed source keeps its palette, trimmed to the entries used.
  if (stored == ifIndex8) {
    size_t used = 1;
    for (const TImageData& f : candidates[0].frames) {
      for (const uint8_t v : f.Bits) used = std::max<size_t>(used, size_t{v} + 1);
    }
    candidates[0].paletteUsed = used;
  }

  TLibDeflater d(kLibDeflateBestLevel);
  size_t bestSize = SIZE_MAX, bestCandidate = 0;
  int bestStrategy = 0;
  for (size_t c = 0; c < candidates.size(); ++c) {
    for (int strategy = 0; strategy < kFilterStrategies; ++strategy) {
      std::vector<std::vector<uint8_t>> data;
      size_t total = 0;
      if (!DeflateCandidate(candidates[c], strategy, false, d, data, total)) return false;
      if (candidates[c].format == ifIndex8) total += 4 * candidates[c].paletteUsed;  // PLTE and tRNS at most
      if (total < bestSize) {
        bestSize = total;
        bestCandidate = c;
        bestStrategy = strategy;
      }
    }
  }
  const TPngCandidate& best = candidates[bestCandidate];
  std::vector<std::vector<uint8_t>> data;
  size_t total = 0;
  if (!DeflateCandidate(best, bestStrategy, true, d, data, total)) return false;

  const TPngLayout layout = internal::PngLayoutOf(best.format);
  st.WriteBuffer(kSignature, 8);
  WriteHeaderChunks(st, best.frames[0], best.format, layout, true, best.paletteUsed);
  WritePhysicalResolution(st, meta);
  std::vector<const TImageData*> bestFrames;
  for (const TImageData& frame : best.frames) bestFrames.push_back(&frame);
  WriteFramesAndEnd(st, bestFrames, data, meta);
  TMemoryStream reference;
  const bool haveReference = SavePngReference(reference, images, state);
  const std::vector<uint8_t>& smaller =
      haveReference && reference.Data().size() < st.Data().size() ? reference.Data() : st.Data();
  out.WriteBuffer(smaller.data(), static_cast<int64_t>(smaller.size()));
  return true;
}

}  // namespace

bool SavePng(TStream& st, const std::vector<TImageData>& images, TImagingState& state) {
  if (images.empty()) return false;
  for (const auto& image : images) {
    if (!Valid(image)) return false;
  }
  if (state.GetOption(ImagingPNGSmallest) != 0) return SavePngSmallest(st, images, state);
  return SavePngReference(st, images, state);
}

namespace {

bool SavePngReference(TStream& st, const std::vector<TImageData>& images, TImagingState& state) {
  const TMetadata& meta = state.Metadata();
  const TImageFormat stored = StoredFormatOf(images);
  const TPngLayout layout = internal::PngLayoutOf(stored);
  std::vector<TImageData> owned;
  std::vector<const TImageData*> frames;
  if (!PrepareFrames(images, stored, owned, frames)) return false;
  // Every frame is compressed before the first byte is written, so a failure leaves nothing.
  std::vector<std::vector<uint8_t>> data;
  if (!CompressFrames(frames, layout, state, data)) return false;

  st.WriteBuffer(kSignature, 8);
  WriteHeaderChunks(st, *frames[0], stored, layout);
  WritePhysicalResolution(st, meta);
  WriteFramesAndEnd(st, frames, data, meta);
  return true;
}

}  // namespace

}  // namespace pakmill::imaging
