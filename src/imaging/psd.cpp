// Loader of Photoshop documents (PSD, and the large-document variant PSB): the merged composite
// image only, which every writer stores after the layers, one channel plane after the other,
// uncompressed, PackBits-compressed, or as one zlib stream (with or without row prediction).
//
// Modes: bitmap (1 bit), grey and duotone (whose composite is its grey ink), indexed (the colour
// mode data is a 768-byte palette, all reds, then greens, then blues) and RGB, at 8 or 16 bits.
// An extra channel after the colour channels is the composite's alpha. The resolution resource
// is reported as the physical resolution.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

enum : uint16_t { kModeBitmap = 0, kModeGray = 1, kModeIndexed = 2, kModeRgb = 3, kModeDuotone = 8 };
constexpr uint16_t kResResolutionInfo = 0x03ED;
constexpr uint16_t kResTransparencyIndex = 0x0417;
constexpr double kInchesPerMetre = 1 / 0.0254;

// Big-endian reads with bounds checks; a read past the end turns the reader bad.
class TReader {
 public:
  explicit TReader(TBytes data) : FData(data) {}
  bool Ok() const { return FOk; }
  size_t Pos() const { return FPos; }
  size_t Left() const { return FData.size() - FPos; }
  const uint8_t* Here() const { return FData.data() + FPos; }

  uint64_t Get(int bytes) {
    if (!Need(static_cast<uint64_t>(bytes))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | FData[FPos++];
    return v;
  }
  bool Skip(uint64_t n) {
    if (!Need(n)) return false;
    FPos += static_cast<size_t>(n);
    return true;
  }

 private:
  bool Need(uint64_t n) {
    if (!FOk || n > Left()) FOk = false;
    return FOk;
  }
  TBytes FData;
  size_t FPos = 0;
  bool FOk = true;
};

struct TPsdHeader {
  bool Large = false;  // PSB
  uint32_t Channels = 0, Width = 0, Height = 0, Depth = 0, Mode = 0;
  uint32_t ColorChannels = 0;  // 1 or 3
  bool Alpha = false;          // the channel after the colour channels is the composite's alpha
  uint32_t UsedChannels() const { return ColorChannels + (Alpha ? 1 : 0); }
};

struct TPsdExtras {
  int TransparentIndex = -1;
  double ResX = 0, ResY = 0;  // pixels per metre, 0 when not given
};

// The image resources we use: the resolution and the transparent palette index.
void ReadResources(TBytes block, TPsdExtras& ex) {
  TReader r(block);
  while (r.Left() >= 12) {
    if (r.Get(4) != 0x3842494D) return;  // "8BIM"
    const auto id = static_cast<uint16_t>(r.Get(2));
    const uint64_t nameLen = r.Get(1);
    r.Skip(nameLen + ((nameLen + 1) & 1));  // the Pascal name is padded to an even size
    const uint64_t size = r.Get(4);
    if (!r.Ok() || size > r.Left()) return;
    TReader res(TBytes(r.Here(), static_cast<size_t>(size)));
    if (id == kResResolutionInfo && size >= 16) {
      // 16.16 fixed-point pixels per inch, then its display unit, twice.
      const double h = static_cast<double>(res.Get(4)) / 65536;
      res.Get(4);
      const double v = static_cast<double>(res.Get(4)) / 65536;
      if (h > 0 && v > 0) {
        ex.ResX = h * kInchesPerMetre;
        ex.ResY = v * kInchesPerMetre;
      }
    } else if (id == kResTransparencyIndex && size >= 2) {
      ex.TransparentIndex = static_cast<int>(res.Get(2));
    }
    r.Skip(size + (size & 1));
  }
}

// Unpacks one PackBits row into exactly `out.size()` bytes; false when the row is short or its
// runs overshoot the row.
bool UnpackBits(const uint8_t* src, size_t n, std::span<uint8_t> out) {
  size_t o = 0;
  size_t i = 0;
  while (o < out.size()) {
    if (i >= n) return false;
    const int c = static_cast<int8_t>(src[i++]);
    if (c >= 0) {
      const size_t len = static_cast<size_t>(c) + 1;
      if (len > n - i || len > out.size() - o) return false;
      std::memcpy(out.data() + o, src + i, len);
      i += len;
      o += len;
    } else if (c != -128) {  // -128 is a no-op
      const size_t len = static_cast<size_t>(1 - c);
      if (i >= n || len > out.size() - o) return false;
      std::memset(out.data() + o, src[i++], len);
      o += len;
    }
  }
  return true;
}

// Inflates the start of a zlib stream into exactly `out.size()` bytes; false when the stream is
// damaged or ends first.
bool InflatePlanes(TBytes in, std::span<uint8_t> out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), 0x7FFFFFFF));
  size_t done = 0;
  int rc = Z_OK;
  while (done < out.size() && rc == Z_OK) {
    const size_t chunk = std::min<size_t>(out.size() - done, 0x7FFFFFFF);
    z.next_out = out.data() + done;
    z.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    done += chunk - z.avail_out;
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // input exhausted
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&z);
  return done == out.size();
}

// Undoes the horizontal differencing of "ZIP with prediction" on one plane row.
void UndoPrediction(uint8_t* row, uint32_t width, uint32_t depth) {
  if (depth == 8) {
    for (uint32_t x = 1; x < width; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - 1]);
  } else if (depth == 16) {
    for (uint32_t x = 1; x < width; ++x) {
      const uint32_t v = (row[2 * x] << 8 | row[2 * x + 1]) + (row[2 * x - 2] << 8 | row[2 * x - 1]);
      row[2 * x] = static_cast<uint8_t>(v >> 8);
      row[2 * x + 1] = static_cast<uint8_t>(v);
    }
  }
}

TImageFormat FormatOf(const TPsdHeader& h, bool alpha) {
  const bool wide = h.Depth == 16;
  switch (h.Mode) {
    case kModeBitmap:
      return ifBinary;
    case kModeIndexed:
      return ifIndex8;
    case kModeRgb:
      return alpha ? (wide ? ifA16R16G16B16 : ifA8R8G8B8) : (wide ? ifR16G16B16 : ifR8G8B8);
    default:
      return alpha ? (wide ? ifA16Gray16 : ifA8Gray8) : (wide ? ifGray16 : ifGray8);
  }
}

// The fixed header; false for what is not a document of a mode and depth we read.
bool ReadHeader(TReader& r, TPsdHeader& h) {
  if (r.Get(4) != 0x38425053) return false;  // "8BPS"
  const uint64_t version = r.Get(2);
  if (version != 1 && version != 2) return false;
  h.Large = version == 2;
  r.Skip(6);
  h.Channels = static_cast<uint32_t>(r.Get(2));
  h.Height = static_cast<uint32_t>(r.Get(4));
  h.Width = static_cast<uint32_t>(r.Get(4));
  h.Depth = static_cast<uint32_t>(r.Get(2));
  h.Mode = static_cast<uint32_t>(r.Get(2));
  if (!r.Ok()) return false;
  const uint32_t maxSide = h.Large ? 300000 : 30000;
  if (h.Channels < 1 || h.Channels > 56 || h.Width < 1 || h.Height < 1 || h.Width > maxSide ||
      h.Height > maxSide) {
    return false;
  }

  switch (h.Mode) {
    case kModeBitmap:
      if (h.Depth != 1) return false;
      h.ColorChannels = 1;
      break;
    case kModeIndexed:
      if (h.Depth != 8) return false;
      h.ColorChannels = 1;
      break;
    case kModeGray:
    case kModeDuotone:
      if (h.Depth != 8 && h.Depth != 16) return false;
      h.ColorChannels = 1;
      break;
    case kModeRgb:
      if (h.Depth != 8 && h.Depth != 16) return false;
      h.ColorChannels = 3;
      break;
    default:
      return false;  // CMYK, Lab and multichannel documents are not supported
  }
  if (h.Channels < h.ColorChannels) return false;
  h.Alpha =
      h.Channels > h.ColorChannels && (h.Mode == kModeGray || h.Mode == kModeDuotone || h.Mode == kModeRgb);
  return true;
}

// The sections between the header and the image data: the colour mode data (the palette of an
// indexed document; other modes keep private data there), the image resources and the layers,
// which are skipped. palette points into the data.
bool ReadSections(TReader& r, const TPsdHeader& h, const uint8_t*& palette, TPsdExtras& extras) {
  const uint64_t colorDataLen = r.Get(4);
  palette = r.Here();
  if (!r.Skip(colorDataLen)) return false;
  if (h.Mode == kModeIndexed && colorDataLen < 768) return false;

  const uint64_t resourcesLen = r.Get(4);
  if (!r.Ok() || resourcesLen > r.Left()) return false;
  ReadResources(TBytes(r.Here(), static_cast<size_t>(resourcesLen)), extras);
  r.Skip(resourcesLen);

  const uint64_t layersLen = r.Get(h.Large ? 8 : 4);
  return r.Skip(layersLen);
}

// The plane rows of the composite image, channel after channel: where each one's bytes are,
// checked against the data before any allocation.
class TCompositePlanes {
 public:
  TCompositePlanes(TBytes data, const TPsdHeader& h)
      : FData(data),
        FRowBytes(h.Depth == 1 ? (static_cast<uint64_t>(h.Width) + 7) / 8
                               : static_cast<uint64_t>(h.Width) * (h.Depth == 16 ? 2 : 1)),
        FLine(static_cast<size_t>(FRowBytes)) {}

  // Reads the compression and locates the rows at the reader's position; false when the data
  // cannot hold them.
  bool Locate(TReader& r, const TPsdHeader& h) {
    FCompression = r.Get(2);
    if (!r.Ok() || FCompression > 3) return false;
    FRaw = r.Here();
    const uint64_t rows = static_cast<uint64_t>(h.Channels) * h.Height;  // rows of all planes
    const uint64_t usedBytes = FRowBytes * h.UsedChannels() * h.Height;
    if (FCompression == 0) return usedBytes <= r.Left();
    if (FCompression >= 2) {
      // zlib cannot expand more than about 1032 to 1, which bounds what the header may claim.
      if (usedBytes / 1032 > r.Left()) return false;
      CheckMemoryBudget(static_cast<int64_t>(usedBytes));
      FInflated.resize(static_cast<size_t>(usedBytes));
      if (!InflatePlanes(TBytes(r.Here(), r.Left()), FInflated)) return false;
      if (FCompression == 3) {
        for (uint64_t i = 0; i < usedBytes; i += FRowBytes)
          UndoPrediction(FInflated.data() + i, h.Width, h.Depth);
      }
      return true;
    }
    const int countBytes = h.Large ? 4 : 2;
    if (rows * static_cast<uint64_t>(countBytes) > r.Left()) return false;
    // Only the planes we use need their counts; the data of later planes may be cut off.
    const uint64_t usedRows = static_cast<uint64_t>(h.UsedChannels()) * h.Height;
    // A PackBits byte pair expands to at most 128 bytes, so each row needs a minimum count.
    const uint64_t minRowLen = (FRowBytes + 127) / 128 * 2;
    TReader counts(TBytes(r.Here(), static_cast<size_t>(rows) * countBytes));
    r.Skip(rows * static_cast<uint64_t>(countBytes));
    FRowStart.resize(static_cast<size_t>(usedRows));
    FRowLen.resize(static_cast<size_t>(usedRows));
    uint64_t offset = r.Pos();
    for (uint64_t i = 0; i < usedRows; ++i) {
      const uint64_t len = counts.Get(countBytes);
      if (len < minRowLen || len > FData.size() - offset) return false;
      FRowStart[static_cast<size_t>(i)] = offset;
      FRowLen[static_cast<size_t>(i)] = len;
      offset += len;
    }
    return true;
  }

  // The bytes of plane row `index`, valid until the next call; nullptr when its PackBits data
  // is damaged.
  const uint8_t* Row(uint64_t index) {
    if (FCompression == 0) return FRaw + index * FRowBytes;
    if (FCompression >= 2) return FInflated.data() + index * FRowBytes;
    const auto i = static_cast<size_t>(index);
    if (!UnpackBits(FData.data() + FRowStart[i], static_cast<size_t>(FRowLen[i]), FLine)) return nullptr;
    return FLine.data();
  }

 private:
  TBytes FData;
  uint64_t FRowBytes;
  uint64_t FCompression = 0;
  const uint8_t* FRaw = nullptr;  // uncompressed rows, in FData
  std::vector<uint8_t> FInflated;
  std::vector<uint64_t> FRowStart, FRowLen;
  std::vector<uint8_t> FLine;
};

// Interleaves the planes into the image's pixels; false when a row is damaged.
bool DecodePlanes(TCompositePlanes& planes, const TPsdHeader& h, TImageData& img) {
  // Our layouts: grey [G], [G, A]; colour [B, G, R(, A)]. Channel c of the file goes to slot c.
  static constexpr std::array<int, 4> kRgbSlots = {2, 1, 0, 3};
  const size_t pixelSamples = h.UsedChannels();
  for (uint32_t ch = 0; ch < h.UsedChannels(); ++ch) {
    const int slot = h.ColorChannels == 3 ? kRgbSlots[ch] : static_cast<int>(ch);
    for (uint32_t y = 0; y < h.Height; ++y) {
      const uint8_t* src = planes.Row(static_cast<uint64_t>(ch) * h.Height + y);
      if (src == nullptr) return false;
      uint8_t* row = img.Row(static_cast<int32_t>(y));
      if (h.Depth == 1) {
        // Bitmap documents store 1 for black.
        for (uint32_t x = 0; x < h.Width; ++x) row[x] = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 1;
      } else if (h.Depth == 8) {
        for (uint32_t x = 0; x < h.Width; ++x) row[x * pixelSamples + slot] = src[x];
      } else {
        for (uint32_t x = 0; x < h.Width; ++x) {
          const uint16_t v = static_cast<uint16_t>(src[2 * x] << 8 | src[2 * x + 1]);
          std::memcpy(row + (x * pixelSamples + slot) * 2, &v, 2);
        }
      }
    }
  }
  return true;
}

}  // namespace

bool LoadPsd(TBytes data, TImagingState& state, bool, std::vector<TImageData>& images) {
  TReader r(data);
  TPsdHeader h;
  if (!ReadHeader(r, h)) return false;
  const uint8_t* palette = nullptr;
  TPsdExtras extras;
  if (!ReadSections(r, h, palette, extras)) return false;
  TCompositePlanes planes(data, h);
  if (!planes.Locate(r, h)) return false;

  TImageData img;
  if (!NewImage(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height), FormatOf(h, h.Alpha), img))
    return false;
  if (!DecodePlanes(planes, h, img)) return false;

  if (h.Mode == kModeIndexed) {
    for (int i = 0; i < 256; ++i) {
      img.Palette[i] = TColor32Rec{palette[512 + i], palette[256 + i], palette[i], 255};
    }
    if (extras.TransparentIndex >= 0 && extras.TransparentIndex < 256)
      img.Palette[extras.TransparentIndex].A = 0;
  }
  if (extras.ResX > 0) {
    state.Metadata().SetMetaItem(kMetaPhysicalResX, extras.ResX);
    state.Metadata().SetMetaItem(kMetaPhysicalResY, extras.ResY);
  }
  images.push_back(std::move(img));
  return true;
}

}  // namespace pakmill::imaging
