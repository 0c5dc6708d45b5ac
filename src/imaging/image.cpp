// The image model, the imaging state and the facade that dispatches to the codec table.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "shared/errors.h"
#include "shared/membudget.h"

namespace pakmill {

namespace {
// Describes pixel formats, allocates images, keeps options and metadata, and routes encoded bytes
// to codecs. Stream loading buffers the remaining bytes and then joins the memory path, where
// LoadImpl hands the data to the first codec whose test accepts it. The caller's TImagingState
// travels along, so codecs can read options and report metadata through it. GetFormatInfo indexes
// the table below by enum value, so its rows must stay in the order of TImageFormat.
constexpr TImageFormatInfo kFormatInfo[] = {
    // Name, bytes per pixel, channels, alpha, float, indexed, gray
    {"Unknown", 0, 0, false, false, false, false},
    {"Index8", 1, 1, false, false, true, false},
    {"Binary", 1, 1, false, false, false, true},
    {"Gray8", 1, 1, false, false, false, true},
    {"A8Gray8", 2, 2, true, false, false, true},
    {"Gray16", 2, 1, false, false, false, true},
    {"A16Gray16", 4, 2, true, false, false, true},
    {"Gray32", 4, 1, false, false, false, true},
    {"Gray64", 8, 1, false, false, false, true},
    {"R8G8B8", 3, 3, false, false, false, false},
    {"A8R8G8B8", 4, 4, true, false, false, false},
    {"X8R8G8B8", 4, 3, false, false, false, false},
    {"R16G16B16", 6, 3, false, false, false, false},
    {"A16R16G16B16", 8, 4, true, false, false, false},
    {"R5G6B5", 2, 3, false, false, false, false},
    {"A1R5G5B5", 2, 4, true, false, false, false},
    {"X1R5G5B5", 2, 3, false, false, false, false},
    {"A4R4G4B4", 2, 4, true, false, false, false},
    {"X4R4G4B4", 2, 3, false, false, false, false},
    {"R32F", 4, 1, false, true, false, true},
    {"R32G32B32F", 12, 3, false, true, false, false},
    {"A32R32G32B32F", 16, 4, true, true, false, false},
};
// Compares only the number of rows, so two swapped rows would still compile. A format added after
// ifA32R32G32B32F has to move this bound and the one in GetFormatInfo.
static_assert(sizeof(kFormatInfo) / sizeof(kFormatInfo[0]) == ifA32R32G32B32F + 1);
}  // namespace

const TImageFormatInfo& GetFormatInfo(TImageFormat format) {
  const int i = static_cast<int>(format);
  // Out-of-range values share the Unknown row, whose zero BytesPerPixel makes NewImage refuse them
  // and RowBytes return 0.
  if (i < 0 || i > ifA32R32G32B32F) return kFormatInfo[0];
  return kFormatInfo[i];
}

// Widened before multiplying: 200,000,000 pixels of 16 bytes make 3,200,000,000, which overflows
// int32_t.
int64_t TImageData::RowBytes() const { return static_cast<int64_t>(Width) * GetFormatInfo(Format).BytesPerPixel; }

// ---- Metadata ----

void TMetadata::SetMetaItem(std::string_view name, double value, int imageIndex) {
  // Replaces an item of the same name and index. The saving set stays as it is until
  // CopyLoadedMetaItemsForSaving.
  FLoaded[{std::string(name), imageIndex}] = value;
}
void TMetadata::SetMetaItemForSaving(std::string_view name, double value, int imageIndex) {
  FSaving[{std::string(name), imageIndex}] = value;
}
bool TMetadata::HasMetaItem(std::string_view name, int imageIndex) const {
  return FLoaded.count({std::string(name), imageIndex}) != 0;
}
// A stored value equal to `def` looks the same as a missing item; HasMetaItem tells them apart.
double TMetadata::GetMetaItem(std::string_view name, int imageIndex, double def) const {
  auto it = FLoaded.find({std::string(name), imageIndex});
  return it == FLoaded.end() ? def : it->second;
}
bool TMetadata::HasMetaItemForSaving(std::string_view name, int imageIndex) const {
  return FSaving.count({std::string(name), imageIndex}) != 0;
}
double TMetadata::GetMetaItemForSaving(std::string_view name, int imageIndex, double def) const {
  auto it = FSaving.find({std::string(name), imageIndex});
  return it == FSaving.end() ? def : it->second;
}

// ---- State ----

TImagingState::TImagingState() {
  // ImagingPNGSmallest has no entry here and reads as 0 through GetOption's fallback.
  FOptions[ImagingPNGPreFilter] = 5;
  FOptions[ImagingPNGCompressLevel] = 5;
  FOptions[ImagingPNGLoadAnimated] = 0;
  FOptions[ImagingPNGZLibStrategy] = 1;
  FOptions[ImagingGifLoadAnimated] = 0;
}

bool TImagingState::SetOption(int id, int value) {
  int lo = 0, hi = 0;
  switch (id) {
    case ImagingPNGPreFilter: hi = 6; break;
    case ImagingPNGCompressLevel: hi = 9; break;
    case ImagingPNGLoadAnimated:
    case ImagingPNGSmallest:
    case ImagingGifLoadAnimated: hi = 1; break;
    case ImagingPNGZLibStrategy: hi = 4; break;
    default: return false;
  }
  // Checked before the write, so a refused value leaves the old one: compression level 10 returns
  // false and the default 5 stays.
  if (value < lo || value > hi) return false;
  FOptions[id] = value;
  return true;
}

int TImagingState::GetOption(int id) const {
  auto it = FOptions.find(id);
  return it == FOptions.end() ? 0 : it->second;
}

// ---- Images ----

void InitImage(TImageData& image) { image = TImageData{}; }

bool NewImage(int32_t width, int32_t height, TImageFormat format, TImageData& image) {
  // Emptied first, so a refused size or a budget exception leaves an empty record rather than the
  // old pixels.
  InitImage(image);
  const auto& info = GetFormatInfo(format);
  // The zero test turns away ifUnknown and also protects the division below.
  if (width <= 0 || height <= 0 || info.BytesPerPixel == 0) return false;
  // width x height stays below 2^62, but the byte count of a wide pixel format may not: saturate
  // rather than wrap past the budget check.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  // Example: 2147483647 x 2147483647 is about 4.6e18 pixels; at 4 bytes each that passes INT64_MAX
  // (about 9.2e18), so INT64_MAX goes to the budget check.
  const int64_t bytes =
      pixels > INT64_MAX / info.BytesPerPixel ? INT64_MAX : pixels * static_cast<int64_t>(info.BytesPerPixel);
  CheckMemoryBudget(bytes);
  image.Width = width;
  image.Height = height;
  image.Format = format;
  image.Bits.assign(static_cast<size_t>(bytes), 0);
  // Always 256 entries, so every possible index byte has a colour to look up.
  if (info.IsIndexed) image.Palette.assign(256, TColor32Rec{});
  return true;
}

void FreeImage(TImageData& image) { InitImage(image); }

void FreeImagesInArray(std::vector<TImageData>& images) { images.clear(); }

// ---- Recognition, loading, saving ----

std::string DetermineMemoryFormat(std::span<const uint8_t> data) {
  for (const auto& codec : imaging::Codecs()) {
    if (codec.Test(data)) return codec.Ext;
  }
  return {};
}

std::string DetermineLongDataFormat(std::span<const uint8_t> head, TStream& rest) {
  const int64_t restStart = rest.Position();
  for (const auto& codec : imaging::Codecs()) {
    // A test may have read part of `rest`, so each one starts again from the same position. After
    // a match the stream stays where that test left it.
    rest.SetPosition(restStart);
    if (imaging::TestLongData(codec.Test, head, rest)) return codec.Ext;
  }
  return {};
}

namespace {
bool LoadImpl(std::span<const uint8_t> data, std::vector<TImageData>& images, TImagingState& state, bool all) {
  images.clear();
  for (const auto& codec : imaging::Codecs()) {
    if (!codec.Test(data)) continue;
    // Decoded into a local list, so images appended before a codec fails never reach the caller.
    std::vector<TImageData> loaded;
    if (codec.Load(data, state, all, loaded) && !loaded.empty()) {
      // Drops extra images if a codec returns several although only the first was asked for.
      if (!all) loaded.resize(1);
      images = std::move(loaded);
      return true;
    }
    return false;  // the format that recognised the data could not decode it
  }
  return false;
}
}  // namespace

bool LoadImageFromMemory(std::span<const uint8_t> data, TImageData& image, TImagingState& state) {
  std::vector<TImageData> images;
  FreeImage(image);
  if (!LoadImpl(data, images, state, false)) return false;
  // LoadImpl returns true only with at least one image, so front() exists.
  image = std::move(images.front());
  return true;
}

bool LoadMultiImageFromMemory(std::span<const uint8_t> data, std::vector<TImageData>& images, TImagingState& state) {
  return LoadImpl(data, images, state, true);
}

bool LoadMultiImageFromStream(TStream& st, std::vector<TImageData>& images, TImagingState& state) {
  // Counts from the current position to the end. With nothing left, `images` keeps its old
  // contents, unlike a failure inside LoadImpl, which clears it.
  const int64_t size = st.Size() - st.Position();
  if (size <= 0) return false;
  CheckMemoryBudget(size);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  st.ReadBuffer(data.data(), size);
  return LoadMultiImageFromMemory(data, images, state);
}

bool SaveMultiImageToStream(std::string_view ext, TStream& st, const std::vector<TImageData>& images,
                            TImagingState& state) {
  // The comparison is exact, so "PNG" or ".png" is refused before anything is written.
  if (ext != "png" || images.empty()) return false;
  return imaging::SavePng(st, images, state);
}

}  // namespace pakmill
