// Pieces shared by the PNG encoder and decoder, visible to their tests: the stored layout of a
// pixel format, scanline serialisation and the five scanline filters.
//
// Thread safety: pure functions over the caller's buffers; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/imaging.h"

namespace pakmill::imaging::internal {

enum : int { kPngGray = 0, kPngRgb = 2, kPngIndexed = 3, kPngGrayAlpha = 4, kPngRgba = 6 };

struct TPngLayout {
  int ColorType = -1;
  int BitDepth = 0;
  int BytesPerPixel = 0;  // whole bytes per pixel; 1 for bit depths below 8 as well
};

// The format an image is written in (the writer's conversion table), and its PNG layout.
TImageFormat PngStoredFormat(TImageFormat format);
TPngLayout PngLayoutOf(TImageFormat stored);

// Our pixels and PNG's are one swap apart, whichever way a sample goes: B, G, R(, A) against
// R, G, B(, A), and 16-bit samples little-endian against big-endian.
inline void SwapSample16(uint8_t* dst, const uint8_t* src) {
  dst[0] = src[1];
  dst[1] = src[0];
}
inline void SwapRgb8(uint8_t* dst, const uint8_t* src) {
  dst[0] = src[2];
  dst[1] = src[1];
  dst[2] = src[0];
}
inline void SwapRgba8(uint8_t* dst, const uint8_t* src) {
  SwapRgb8(dst, src);
  dst[3] = src[3];
}
inline void SwapRgb16(uint8_t* dst, const uint8_t* src) {
  SwapSample16(dst, src + 4);
  SwapSample16(dst + 2, src + 2);
  SwapSample16(dst + 4, src);
}
inline void SwapRgba16(uint8_t* dst, const uint8_t* src) {
  SwapRgb16(dst, src);
  SwapSample16(dst + 6, src + 6);
}

// One row of `image` in PNG sample order (R, G, B, A; 16-bit big-endian; 1-bit packed MSB first).
void SerializeRow(const TImageData& image, int32_t y, uint8_t* out);

// Encoder side: filter `n` bytes of `cur` against `prev` (zeros for the first row) into `out`.
void FilterRow(int type, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out);
// Sum of the absolute values of the filtered bytes read as signed bytes (adaptive choice).
uint64_t FilterCost(const uint8_t* filtered, size_t n);

// Decoder side: undo filter `type` in place on `row` against the reconstructed `prev`.
// False for an unknown filter type.
bool UnfilterRow(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);

}  // namespace pakmill::imaging::internal
