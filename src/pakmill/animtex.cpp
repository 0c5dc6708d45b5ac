// Animated-texture packages to APNG. A package is a small archive nested inside the input: a
// description "TEXT/ANIM" (INI-like text) and a sheet image under "TEXTURES/" that holds the
// frames side by side in its top row. Each frame becomes one APNG frame (one plain PNG image when
// there is a single frame).
#include "pakmill/animtex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/startup.h"
#include "shared/config.h"
#include "shared/errors.h"
#include "shared/membudget.h"
#include "shared/utils.h"
#include "sfs/wadreader.h"

namespace pakmill {

namespace {

constexpr int32_t kMaxFrameSide = 16383;
constexpr int32_t kMaxFrameCount = 1024;
// The game counts animation time in ticks of 28 ms.
constexpr int64_t kTickMs = 28;

struct TAnimDesc {
  std::string resource;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  int32_t frameCount = 0;
  int32_t waitCount = 0;
  bool backAnimation = false;
};

// Joins the pieces of a message. (Built by appending: GCC 12 warns falsely about
// `"literal" + std::string`.)
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

// Cuts frame f out of the sheet's top row; what lies outside the sheet stays transparent black
// (the frame is zero-filled when it is created).
void CutFrame(const TImageData& sheet, int32_t f, TImageData& frame) {
  const int64_t x0 = static_cast<int64_t>(f) * frame.Width;
  if (x0 >= sheet.Width) return;
  const int32_t cols = static_cast<int32_t>(std::min<int64_t>(frame.Width, sheet.Width - x0));
  const int32_t rows = std::min(frame.Height, sheet.Height);
  const int32_t sx = static_cast<int32_t>(x0);
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* dst = frame.Row(y);
    if (sheet.Format == ifA8R8G8B8) {
      // Same layout in both: the per-pixel conversion would copy the bytes unchanged.
      std::memcpy(dst, sheet.Row(y) + static_cast<size_t>(sx) * 4, static_cast<size_t>(cols) * 4);
      continue;
    }
    for (int32_t x = 0; x < cols; ++x) {
      const TColor32Rec c = GetPixel32(sheet, sx + x, y);
      dst[4 * x + 0] = c.B;
      dst[4 * x + 1] = c.G;
      dst[4 * x + 2] = c.R;
      dst[4 * x + 3] = c.A;
    }
  }
}

std::string InvalidIni(std::string_view wadName) {
  return Cat({"Animated texture file ", Quoted(wadName), " has invalid INI"});
}

// The description in TEXT/ANIM, checked; the rejection line when it is unusable.
std::optional<std::string> ReadDescription(TWADFile& wad, std::string_view wadName, TAnimDesc& desc) {
  std::vector<uint8_t> text;
  int32_t len = 0;
  if (!wad.GetResource("TEXT/ANIM", text, len, true)) return InvalidIni(wadName);
  {
    TConfig cfg(text);
    desc.resource = ShortStr(cfg.ReadStr("", "resource", ""));
    desc.frameWidth = cfg.ReadInt("", "framewidth", 0);
    desc.frameHeight = cfg.ReadInt("", "frameheight", 0);
    desc.frameCount = cfg.ReadInt("", "framecount", 0);
    desc.waitCount = cfg.ReadInt("", "waitcount", 0);
    desc.backAnimation = cfg.ReadBool("", "backanimation", false);
  }
  if (desc.resource.empty()) {
    return Cat({"Animated texture WAD file ", Quoted(wadName), " has no ", Quoted("resource")});
  }
  if (desc.waitCount < 0) desc.waitCount = 0;
  if (desc.frameWidth < 1 || desc.frameWidth > kMaxFrameSide || desc.frameHeight < 1 ||
      desc.frameHeight > kMaxFrameSide) {
    return Cat({"invalid animation dimensions: ", std::to_string(desc.frameWidth), "x",
                std::to_string(desc.frameHeight)});
  }
  if (desc.frameCount < 1 || desc.frameCount > kMaxFrameCount) {
    return Cat({"invalid frame count: ", std::to_string(desc.frameCount)});
  }
  return std::nullopt;
}

// The description and the sheet's encoded image from the package `archive`; the rejection line
// when either is missing or unusable. `wadName` is the package's name as the console shows it.
std::optional<std::string> ReadPackage(const std::vector<uint8_t>& archive, std::string_view wadName,
                                       const TConsole& console, TAnimDesc& desc, std::vector<uint8_t>& sheetBlock) {
  // The package is mounted in a registry of its own, made like the run's and gone on return:
  // workers convert packages at once without sharing anything, and nothing of the package is
  // left mounted anywhere. Declared before the reader, so it is released after it.
  TSFSRegistry registry;
  SetUpRegistry(registry);
  TWADFile wad(registry);  // its destructor releases the listing, and with it the temporary volume
  wad.ReadMemory(archive.data(), static_cast<uint32_t>(archive.size()));
  if (std::optional<std::string> rejection = ReadDescription(wad, wadName, desc)) return rejection;
  const std::string sheetName = ShortStr(Cat({"TEXTURES/", desc.resource}));
  int32_t len = 0;
  if (!wad.GetResource(sheetName, sheetBlock, len, true)) {
    return Cat({"Animated texture WAD file ", Quoted(wadName), " has no texture ", Quoted(console.ShowName(sheetName))});
  }
  return std::nullopt;
}

// The frames cut from the sheet, each with its delay and the loop count in the loaded metadata;
// empty when a frame cannot be created.
std::vector<TImageData> CutFrames(const TImageData& sheet, const TAnimDesc& desc, TMetadata& meta) {
  // Every frame is in memory at once. The description alone decides their size (up to 1024
  // frames of 16383 x 16383), so ask the budget for the whole set before taking any of it.
  const int64_t frameBytes = static_cast<int64_t>(desc.frameWidth) * desc.frameHeight * 4;
  CheckMemoryTotal(frameBytes * desc.frameCount);

  const double delayMs = static_cast<double>(static_cast<int64_t>(desc.waitCount) * kTickMs);
  const double loops = desc.backAnimation ? 1 : 0;
  std::vector<TImageData> frames(static_cast<size_t>(desc.frameCount));
  for (int32_t f = 0; f < desc.frameCount; ++f) {
    meta.SetMetaItem(kMetaFrameDelay, delayMs, f);
    meta.SetMetaItem(kMetaAnimationLoops, loops, f);
    TImageData& frame = frames[static_cast<size_t>(f)];
    if (!NewImage(desc.frameWidth, desc.frameHeight, ifA8R8G8B8, frame)) return {};
    CutFrame(sheet, f, frame);
  }
  return frames;
}

}  // namespace

std::unique_ptr<TStream> ConvertAnimTexture(TStream& wadSt, std::string_view entryName, const TConvertContext& ctx) {
  TImagingState& imaging = ctx.imaging;
  const std::string wadName = ctx.console.ShowName(entryName);  // in the messages
  auto reject = [&](const std::string& line) -> std::unique_ptr<TStream> {
    ctx.console.OutLine(line);
    return nullptr;
  };

  // The whole nested archive, in one block that outlives the reader mounted on it.
  wadSt.SetPosition(0);
  const int64_t size = wadSt.Size();
  CheckMemoryBudget(size);
  if (size > static_cast<int64_t>(UINT32_MAX)) {
    // An in-memory volume is addressed with 32 bits; cutting the size would mount a prefix of the
    // archive and convert the wrong data.
    return reject(InvalidIni(wadName));
  }
  std::vector<uint8_t> archive(static_cast<size_t>(size));
  wadSt.ReadBuffer(archive.data(), size);

  TAnimDesc desc;
  std::vector<uint8_t> sheetBlock;
  if (std::optional<std::string> rejection = ReadPackage(archive, wadName, ctx.console, desc, sheetBlock)) return reject(*rejection);
  archive = {};
  TImageData sheet;
  if (!LoadImageFromMemory(sheetBlock, sheet, imaging)) {
    return reject(Cat({"Animated texture file ", Quoted(wadName), " has invalid texture image"}));
  }
  sheetBlock = {};

  // The sheet's own metadata (its resolution, say) and whatever earlier saves left must not reach
  // this file.
  TMetadata& meta = imaging.Metadata();
  meta.ClearMetaItems();
  meta.ClearMetaItemsForSaving();
  const std::vector<TImageData> frames = CutFrames(sheet, desc, meta);
  FreeImage(sheet);
  if (frames.empty()) return nullptr;
  meta.CopyLoadedMetaItemsForSaving();
  return SaveAsPng(frames, ctx);
}

}  // namespace pakmill
