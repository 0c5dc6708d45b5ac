// The internal codec table: one entry per format in recognition order, each with a pure
// recognition test over a memory block (safe on any size) and a loader.
//
// Thread safety: the table is constant and the recognition tests pure, so both are safe on any
// thread. A loader touches only its arguments: loaders on different TImagingStates run at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imaging/imaging.h"
#include "shared/membudget.h"

namespace pakmill::imaging {

using TBytes = std::span<const uint8_t>;

// A loader appends the images it decodes and reports metadata into state.Metadata() (the loaded
// set, which the caller has cleared). It returns false for data it cannot decode (truncated,
// damaged, dimensions the data cannot back) and throws only for resource failures
// (EMemoryBudgetError). `all` is false when only the first image is wanted.
using TLoadFn = bool (*)(TBytes data, TImagingState& state, bool all, std::vector<TImageData>& images);
using TTestFn = bool (*)(TBytes data);

struct TImageCodec {
  const char* Ext;
  TTestFn Test;
  TLoadFn Load;
};

// The codecs in recognition order.
std::span<const TImageCodec> Codecs();

// Recognition tests (recognize.cpp).
bool TestBmp(TBytes d);
bool TestJpeg(TBytes d);
bool TestPng(TBytes d);
bool TestGif(TBytes d);
bool TestTga(TBytes d);
bool TestPbm(TBytes d);
bool TestPgm(TBytes d);
bool TestPpm(TBytes d);
bool TestPam(TBytes d);
bool TestPfm(TBytes d);
bool TestPsd(TBytes d);
bool TestPcx(TBytes d);
bool TestXpm(TBytes d);
bool TestDds(TBytes d);
bool TestHdr(TBytes d);
// The answer `test` gives data that begins with `head` and goes on with what `rest` delivers from
// its position: `head` alone decides it, unless the test skips a run of bytes (JPEG fill bytes,
// netpbm whitespace) that reaches the end of `head`; then `rest` is read to the run's end.
bool TestLongData(TTestFn test, TBytes head, TStream& rest);

// Loaders, one file per format family.
bool LoadBmp(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadJpeg(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadPng(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadGif(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadTga(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadPnm(TBytes, TImagingState&, bool, std::vector<TImageData>&);  // P1..P6 and P7 (PAM)
bool LoadPfm(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadPsd(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadPcx(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadXpm(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadDds(TBytes, TImagingState&, bool, std::vector<TImageData>&);
bool LoadHdr(TBytes, TImagingState&, bool, std::vector<TImageData>&);

// PNG/APNG encoder (pngwrite.cpp).
bool SavePng(TStream& st, const std::vector<TImageData>& images, TImagingState& state);

// Pixel rows through a wide pixel of four 16-bit channels (pixels.cpp): exact for every integer
// format, floats clamped to [0, 1]. Writing to ifIndex8 maps to the nearest palette entry.
struct TWidePixel {
  uint16_t R = 0, G = 0, B = 0, A = 0;
};
void ReadRowWide(const TImageData& image, int32_t y, TWidePixel* out);  // image.Width pixels
void WriteRowWide(TImageData& image, int32_t y, const TWidePixel* in);

}  // namespace pakmill::imaging
