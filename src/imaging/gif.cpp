// GIF loader on giflib. Frames are composed on the logical screen the way a viewer shows them
// (disposal methods, transparency); the first frame alone is loaded unless animation loading is
// switched on. Composed frames stay indexed while they share one palette, no frame shows an
// earlier one through its transparent pixels, and a palette entry is free for the transparent
// areas; else they become A8R8G8B8. Frame delays (ms) and the NETSCAPE2.0 loop count go to the
// metadata.
//
// We drive giflib record by record instead of DGifSlurp, which allocates every frame's raster
// from its header before looking at the data.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

// LZW codes are at least 3 bits and stand for at most 4096 pixels each, so a byte of image
// data can never yield more than this many pixels.
constexpr uint64_t kMaxPixelsPerByte = 4096 * 8 / 3 + 1;

struct TMemorySource {
  TBytes Data;
  size_t Pos = 0;
};

int ReadFromMemory(GifFileType* gif, GifByteType* buf, int count) {
  auto* src = static_cast<TMemorySource*>(gif->UserData);
  if (count <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(count), src->Data.size() - src->Pos);
  if (n == 0) return 0;
  std::memcpy(buf, src->Data.data() + src->Pos, n);
  src->Pos += n;
  return static_cast<int>(n);
}

struct TGifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};
using TGifPtr = std::unique_ptr<GifFileType, TGifCloser>;

using TPalette = std::array<TColor32Rec, 256>;

// Entries past the colour map are opaque black, so only the transparent index has alpha 0.
TPalette ToPalette(const ColorMapObject* map) {
  TPalette pal;
  pal.fill(TColor32Rec{0, 0, 0, 255});
  for (int i = 0; i < map->ColorCount && i < 256; ++i) {
    pal[i] = TColor32Rec{map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 255};
  }
  return pal;
}

// The screen while frames are composed. While every frame uses one palette it holds an index
// and an opacity flag per pixel; once a frame brings another palette it holds colours.
struct TCanvas {
  std::vector<uint8_t> Index;
  std::vector<uint8_t> Opaque;
  std::vector<TColor32Rec> Colour;

  void ToColour(const TPalette& pal) {
    Colour.assign(Index.size(), TColor32Rec{});
    for (size_t i = 0; i < Index.size(); ++i) {
      if (Opaque[i]) Colour[i] = pal[Index[i]];
    }
    Index = {};
    Opaque = {};
  }
};

struct TFrameControl {
  int Disposal = DISPOSAL_UNSPECIFIED;
  int Transparent = NO_TRANSPARENT_COLOR;
  std::optional<int> DelayCs;
};

class TGifDecoder {
 public:
  TGifDecoder(GifFileType* gif, TBytes data, bool animated) : FGif(gif), FData(data), FAnimated(animated) {}

  bool Run() {
    FWidth = FGif->SWidth;
    FHeight = FGif->SHeight;
    if (FWidth <= 0 || FHeight <= 0) return false;
    FScreen = static_cast<uint64_t>(FWidth) * static_cast<uint64_t>(FHeight);
    if (FScreen / kMaxPixelsPerByte > FData.size()) return false;
    CheckMemoryBudget(static_cast<int64_t>(FScreen) * 2);
    FCanvas.Index.assign(FScreen, 0);
    FCanvas.Opaque.assign(FScreen, 0);

    TFrameControl control;
    for (;;) {
      GifRecordType type;
      // Damage anywhere fails the load, a missing trailer included: a file cut at a record
      // boundary looks just like that, and a converter must not quietly drop frames (a
      // failed load leaves the file as it was).
      if (DGifGetRecordType(FGif, &type) == GIF_ERROR) return false;
      if (type == TERMINATE_RECORD_TYPE) return !FFrames.empty();
      if (type == EXTENSION_RECORD_TYPE) {
        if (!ReadExtension(control)) return false;
      } else if (type == IMAGE_DESC_RECORD_TYPE) {
        if (!ReadFrame(control)) return false;
        control = TFrameControl{};
        if (!FAnimated) return true;
      } else {
        return false;
      }
    }
  }

  // Hands the composed frames over, appended to `images`; each frame's working copy is
  // released as soon as its image exists.
  void Emit(std::vector<TImageData>& images) {
    if (FIndexed) {
      EmitIndexed(images);
    } else {
      for (TCanvas& frame : FFrames) EmitColour(frame, images);
    }
    FFrames.clear();
  }

  const std::vector<std::optional<int>>& Delays() const { return FDelays; }
  const std::optional<int>& Loops() const { return FLoops; }

 private:
  bool ReadExtension(TFrameControl& control) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(FGif, &code, &block) == GIF_ERROR) return false;
    bool first = true, netscape = false;
    while (block) {
      const int len = block[0];
      if (code == GRAPHICS_EXT_FUNC_CODE && first && len >= 4) {
        GraphicsControlBlock gcb{};
        DGifExtensionToGCB(len, block + 1, &gcb);
        control.Disposal = gcb.DisposalMode;
        control.Transparent = gcb.TransparentColor;
        control.DelayCs = gcb.DelayTime;
      } else if (code == APPLICATION_EXT_FUNC_CODE && first) {
        netscape = len == 11 && (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 ||
                                 std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
      } else if (netscape && len >= 3 && block[1] == 1) {
        FLoops = block[2] | (block[3] << 8);
      }
      first = false;
      if (DGifGetExtensionNext(FGif, &block) == GIF_ERROR) return false;
    }
    return true;
  }

  bool ReadRaster(const GifImageDesc& desc, std::vector<GifPixelType>& raster) {
    static constexpr int kPassStart[] = {0, 4, 2, 1}, kPassStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kPassStart[pass] : 0, step = desc.Interlace ? kPassStep[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        if (DGifGetLine(FGif, raster.data() + static_cast<size_t>(y) * desc.Width, desc.Width) == GIF_ERROR) {
          return false;
        }
      }
    }
    return true;
  }

  bool ReadFrame(const TFrameControl& control) {
    if (DGifGetImageDesc(FGif) == GIF_ERROR) return false;
    const GifImageDesc& desc = FGif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : FGif->SColorMap;
    if (!map || desc.Width <= 0 || desc.Height <= 0) return false;
    const uint64_t area = static_cast<uint64_t>(desc.Width) * static_cast<uint64_t>(desc.Height);
    if (area / kMaxPixelsPerByte > FData.size()) return false;
    CheckMemoryBudget(static_cast<int64_t>(area));
    std::vector<GifPixelType> raster(area);
    if (!ReadRaster(desc, raster)) return false;

    const TPalette pal = ToPalette(map);
    if (FFrames.empty()) {
      FPalette = pal;
    } else if (FIndexed && pal != FPalette) {
      SwitchToColour();
    }
    const uint64_t frameBytes = FScreen * (FIndexed ? 2 : 4);
    CheckMemoryTotal(static_cast<int64_t>(frameBytes * (FFrames.size() + 2)));
    CheckMemoryBudget(static_cast<int64_t>(frameBytes));  // the copy this frame keeps

    // Disposal of the previous frame happens now, just before this one is drawn.
    ApplyPendingDisposal();
    const int32_t x0 = std::clamp(desc.Left, 0, FWidth), y0 = std::clamp(desc.Top, 0, FHeight);
    const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t{desc.Left} + desc.Width, FWidth));
    const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{desc.Top} + desc.Height, FHeight));
    if (control.Disposal == DISPOSE_PREVIOUS) FSaved = FCanvas;
    if (control.Transparent != NO_TRANSPARENT_COLOR) FDeclaredTransparent = control.Transparent;

    bool seeThrough = false;  // a transparent pixel of this frame shows an earlier frame
    for (int32_t y = y0; y < y1; ++y) {
      const GifPixelType* src = raster.data() + static_cast<size_t>(y - desc.Top) * desc.Width;
      const size_t row = static_cast<size_t>(y) * static_cast<size_t>(FWidth);
      for (int32_t x = x0; x < x1; ++x) {
        const int index = src[x - desc.Left];
        if (index == control.Transparent) {
          seeThrough = seeThrough || (FIndexed && FCanvas.Opaque[row + x]);
          continue;
        }
        if (FIndexed) {
          FCanvas.Index[row + x] = static_cast<uint8_t>(index);
          FCanvas.Opaque[row + x] = 1;
        } else {
          FCanvas.Colour[row + x] = pal[index];
        }
      }
    }
    FFrames.push_back(FCanvas);
    // Frames that show earlier frames through their holes are handed out as colours: their
    // pixels are no longer one frame's palette indices.
    if (seeThrough) SwitchToColour();
    FDelays.push_back(control.DelayCs ? std::optional<int>(*control.DelayCs * 10) : std::nullopt);
    FPending = control.Disposal;
    FPendingRect = {x0, y0, x1, y1};
    return true;
  }

  void ApplyPendingDisposal() {
    if (FPending == DISPOSE_BACKGROUND) {
      // Viewers clear to transparent rather than to the background colour.
      const auto [x0, y0, x1, y1] = FPendingRect;
      for (int32_t y = y0; y < y1; ++y) {
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(FWidth);
        if (FIndexed) {
          std::fill(FCanvas.Opaque.begin() + row + x0, FCanvas.Opaque.begin() + row + x1, 0);
        } else {
          std::fill(FCanvas.Colour.begin() + row + x0, FCanvas.Colour.begin() + row + x1, TColor32Rec{});
        }
      }
    } else if (FPending == DISPOSE_PREVIOUS && FSaved) {
      FCanvas = std::move(*FSaved);
    }
    FSaved.reset();
    FPending = DISPOSAL_UNSPECIFIED;
  }

  void SwitchToColour() {
    FIndexed = false;
    FCanvas.ToColour(FPalette);
    if (FSaved) FSaved->ToColour(FPalette);
    for (TCanvas& frame : FFrames) frame.ToColour(FPalette);
  }

  // One palette serves every frame; transparent pixels need an entry that no visible pixel
  // uses, preferably the file's own transparent index. Without one the frames go to A8R8G8B8.
  void EmitIndexed(std::vector<TImageData>& images) {
    std::array<bool, 256> used{};
    bool anyTransparent = false;
    for (const TCanvas& frame : FFrames) {
      for (size_t i = 0; i < FScreen; ++i) {
        if (frame.Opaque[i]) {
          used[frame.Index[i]] = true;
        } else {
          anyTransparent = true;
        }
      }
    }
    int clear = -1;
    if (anyTransparent) {
      if (FDeclaredTransparent >= 0 && FDeclaredTransparent < 256 && !used[FDeclaredTransparent]) {
        clear = FDeclaredTransparent;
      } else {
        for (int i = 255; i >= 0 && clear < 0; --i) {
          if (!used[i]) clear = i;
        }
      }
      if (clear < 0) {
        for (TCanvas& frame : FFrames) {
          frame.ToColour(FPalette);
          EmitColour(frame, images);
        }
        return;
      }
    } else if (FDeclaredTransparent >= 0 && FDeclaredTransparent < 256 && !used[FDeclaredTransparent]) {
      clear = FDeclaredTransparent;  // keeps the file's palette alpha, harmless when unused
    }
    for (TCanvas& frame : FFrames) {
      TImageData image;
      image.Width = FWidth;
      image.Height = FHeight;
      image.Format = ifIndex8;
      if (clear >= 0) {
        for (size_t i = 0; i < FScreen; ++i) {
          if (!frame.Opaque[i]) frame.Index[i] = static_cast<uint8_t>(clear);
        }
      }
      image.Bits = std::move(frame.Index);
      image.Palette.assign(FPalette.begin(), FPalette.end());
      if (clear >= 0) image.Palette[clear].A = 0;
      frame = TCanvas{};
      images.push_back(std::move(image));
    }
  }

  void EmitColour(TCanvas& frame, std::vector<TImageData>& images) const {
    TImageData image;
    image.Width = FWidth;
    image.Height = FHeight;
    image.Format = ifA8R8G8B8;
    image.Bits.resize(FScreen * sizeof(TColor32Rec));
    std::memcpy(image.Bits.data(), frame.Colour.data(), image.Bits.size());
    frame = TCanvas{};
    images.push_back(std::move(image));
  }

  GifFileType* FGif;
  TBytes FData;
  bool FAnimated;
  int32_t FWidth = 0, FHeight = 0;
  uint64_t FScreen = 0;
  bool FIndexed = true;
  TPalette FPalette{};
  int FDeclaredTransparent = -1;
  TCanvas FCanvas;
  std::optional<TCanvas> FSaved;
  int FPending = DISPOSAL_UNSPECIFIED;
  std::array<int32_t, 4> FPendingRect{};
  std::vector<TCanvas> FFrames;
  std::vector<std::optional<int>> FDelays;
  std::optional<int> FLoops;
};

}  // namespace

bool LoadGif(TBytes data, TImagingState& state, bool all, std::vector<TImageData>& images) {
  TMemorySource source{data, 0};
  int err = 0;
  TGifPtr gif(DGifOpen(&source, ReadFromMemory, &err));
  if (!gif) return false;
  TGifDecoder decoder(gif.get(), data, all && state.GetOption(ImagingGifLoadAnimated) != 0);
  if (!decoder.Run()) return false;
  const size_t first = images.size();
  decoder.Emit(images);
  TMetadata& meta = state.Metadata();
  for (size_t i = 0; i < decoder.Delays().size(); ++i) {
    if (decoder.Delays()[i]) meta.SetMetaItem(kMetaFrameDelay, *decoder.Delays()[i], static_cast<int>(i));
  }
  if (decoder.Loops()) meta.SetMetaItem(kMetaAnimationLoops, *decoder.Loops(), 0);
  return images.size() > first;
}

}  // namespace pakmill::imaging
