#include <cstdlib>
#include <cstring>

#include "imaging/codec.h"
#include "imaging/png_internal.h"

namespace pakmill::imaging {

namespace internal {

bool UnfilterRow(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  const size_t lead = bpp < n ? bpp : n;
  switch (type) {
    case 0: return true;
    case 1:
      for (size_t i = lead; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
      for (size_t i = lead; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      return true;
    case 4:
      for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      for (size_t i = lead; i < n; ++i) {
        const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        row[i] = static_cast<uint8_t>(row[i] + pred);
      }
      return true;
    default: return false;
  }
}

}  // namespace internal

// Not written yet: nothing loads.
bool LoadPng(TBytes, TImagingState&, bool, std::vector<TImageData>&) { return false; }

}  // namespace pakmill::imaging
