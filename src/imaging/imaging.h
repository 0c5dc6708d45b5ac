// Our imaging component: the image model, the options and metadata state, and the operations
// the converters and content detection call (recognition, loading, PNG/APNG saving, pixels).
//
// Options and metadata live in a TImagingState that the caller owns and passes to every
// operation that reads or writes them; there is no process-wide one, so parallel workers and
// runs each use their own.
//
// Thread safety: a TImagingState is used by one thread at a time; operations on different
// states run at once. Everything else here keeps no state.
//
// Pixel layout: formats are named from the most to the least significant channel of a
// little-endian word, so ifA8R8G8B8 is stored as the bytes B, G, R, A; ifA16R16G16B16 as the
// uint16 values B, G, R, A; ifA8Gray8 as the bytes Gray, A; ifA32R32G32B32F as the floats B, G,
// R, A. ifBinary stores one byte per pixel (0 black, 1 white). ifIndex8 stores one index byte per
// pixel and has a 256-entry palette.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/stream.h"

namespace pakmill {

enum TImageFormat {
  ifUnknown,
  ifIndex8,
  ifBinary,
  ifGray8,
  ifA8Gray8,
  ifGray16,
  ifA16Gray16,
  ifGray32,
  ifGray64,
  ifR8G8B8,
  ifA8R8G8B8,
  ifX8R8G8B8,
  ifR16G16B16,
  ifA16R16G16B16,
  ifR5G6B5,
  ifA1R5G5B5,
  ifX1R5G5B5,
  ifA4R4G4B4,
  ifX4R4G4B4,
  ifR32F,
  ifR32G32B32F,
  ifA32R32G32B32F,
};

struct TColor32Rec {
  uint8_t B = 0, G = 0, R = 0, A = 0;
  friend bool operator==(const TColor32Rec&, const TColor32Rec&) = default;
};

struct TImageFormatInfo {
  const char* Name;
  int BytesPerPixel;
  int Channels;  // including alpha
  bool HasAlpha;
  bool IsFloat;
  bool IsIndexed;
  bool IsGray;
};
const TImageFormatInfo& GetFormatInfo(TImageFormat format);

struct TImageData {
  int32_t Width = 0;
  int32_t Height = 0;
  TImageFormat Format = ifUnknown;
  std::vector<uint8_t> Bits;          // Height rows of Width * BytesPerPixel bytes, no padding
  std::vector<TColor32Rec> Palette;   // 256 entries for ifIndex8, empty otherwise

  bool Empty() const { return Bits.empty(); }
  int64_t RowBytes() const;
  uint8_t* Row(int32_t y) { return Bits.data() + static_cast<size_t>(y) * static_cast<size_t>(RowBytes()); }
  const uint8_t* Row(int32_t y) const {
    return Bits.data() + static_cast<size_t>(y) * static_cast<size_t>(RowBytes());
  }
};

// ---- Options ----
enum : int {
  ImagingPNGPreFilter = 25,       // 0..4 a fixed filter, 5 Paeth for RGB(A) and none otherwise, 6 adaptive
  ImagingPNGCompressLevel = 26,   // zlib level 0..9, default 5
  ImagingPNGLoadAnimated = 27,    // APNG input loaded as composed full frames, default 0
  ImagingPNGZLibStrategy = 28,    // zlib strategy 0..4, default 1 (Z_FILTERED)
  // 1: the smallest file instead of the fixed encoding: lossless colour reductions, every
  // row-filter strategy, the strongest deflaters (the level, filter and strategy options are
  // then not used). Default 0.
  ImagingPNGSmallest = 29,
  ImagingGifLoadAnimated = 56,    // animated GIF input loaded as composed full frames, default 0
};

// ---- Metadata ----
inline constexpr const char kMetaFrameDelay[] = "FrameDelay";          // milliseconds, per image
inline constexpr const char kMetaAnimationLoops[] = "AnimationLoops";  // play count, 0 = for ever
inline constexpr const char kMetaPhysicalResX[] = "PhysicalResolutionX";  // pixels per metre (double)
inline constexpr const char kMetaPhysicalResY[] = "PhysicalResolutionY";

// Two sets of items keyed by (name, image index): what the last load reported, and what the next
// save writes. Values are stored as doubles (integers are exact up to 2^53).
class TMetadata {
 public:
  void ClearMetaItems() { FLoaded.clear(); }
  void ClearMetaItemsForSaving() { FSaving.clear(); }
  void SetMetaItem(std::string_view name, double value, int imageIndex = 0);  // a loaded item
  void SetMetaItemForSaving(std::string_view name, double value, int imageIndex = 0);
  void CopyLoadedMetaItemsForSaving() { FSaving = FLoaded; }
  bool HasMetaItem(std::string_view name, int imageIndex = 0) const;
  double GetMetaItem(std::string_view name, int imageIndex = 0, double def = 0) const;
  bool HasMetaItemForSaving(std::string_view name, int imageIndex = 0) const;
  double GetMetaItemForSaving(std::string_view name, int imageIndex = 0, double def = 0) const;

 private:
  using TKey = std::pair<std::string, int>;
  std::map<TKey, double> FLoaded;
  std::map<TKey, double> FSaving;
};

class TImagingState {
 public:
  TImagingState();
  bool SetOption(int id, int value);  // false for an unknown id or a value out of range
  int GetOption(int id) const;
  TMetadata& Metadata() { return FMetadata; }
  const TMetadata& Metadata() const { return FMetadata; }

 private:
  std::map<int, int> FOptions;
  TMetadata FMetadata;
};

// ---- Images ----
void InitImage(TImageData& image);  // empty record
// Allocates width x height pixels, all zero (palette of 256 zero entries for ifIndex8).
// Throws EMemoryBudgetError beyond the memory budget; false for bad sizes or format.
bool NewImage(int32_t width, int32_t height, TImageFormat format, TImageData& image);
void FreeImage(TImageData& image);
void FreeImagesInArray(std::vector<TImageData>& images);

TColor32Rec GetPixel32(const TImageData& image, int32_t x, int32_t y);  // to 8-bit A, R, G, B
void SetPixel32(TImageData& image, int32_t x, int32_t y, TColor32Rec color);
// Converts in place; false when the conversion is not supported.
bool ConvertImage(TImageData& image, TImageFormat format);

// ---- Recognition, loading, saving ----
// Default extension (without the dot) of the first format whose recognition test accepts the
// data, in the fixed order bmp, jpg, png, gif, tga, pbm, pgm, ppm, pam, pfm, psd, pcx, xpm, dds,
// hdr; or an empty string.
std::string DetermineMemoryFormat(std::span<const uint8_t> data);
inline std::string DetermineMemoryFormat(const void* data, int64_t size) {
  return DetermineMemoryFormat(std::span<const uint8_t>(static_cast<const uint8_t*>(data), static_cast<size_t>(size)));
}

// The same answer for data too long to be held: `head` is its first bytes (at least the largest
// fixed header a test reads, 128 bytes), `rest` delivers the others from its position. Only a
// test that skips a run of bytes reaching past `head` reads `rest`, and only to the run's end.
std::string DetermineLongDataFormat(std::span<const uint8_t> head, TStream& rest);

// First image of the data; false when nothing recognises it or it cannot be decoded.
bool LoadImageFromMemory(std::span<const uint8_t> data, TImageData& image, TImagingState& state);
// Every image the data holds (frames, mip-map levels, ...), with loaded metadata in the state.
bool LoadMultiImageFromMemory(std::span<const uint8_t> data, std::vector<TImageData>& images, TImagingState& state);
bool LoadMultiImageFromStream(TStream& st, std::vector<TImageData>& images, TImagingState& state);
// `ext` names the output format; only "png" is supported. Writes from the stream's position.
bool SaveMultiImageToStream(std::string_view ext, TStream& st, const std::vector<TImageData>& images,
                            TImagingState& state);

}  // namespace pakmill
