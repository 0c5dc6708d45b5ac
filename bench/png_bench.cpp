// PNG encoder and decoder speed on a 4096 x 4096 RGBA picture.
//
// Encoding: the whole writer at level 9 / Z_FILTERED next to its scanline serialisation and
// filtering alone, so the share of the time spent outside zlib can be read off. Decoding: our
// decoder next to libpng (used here as the reference only; the product never links it) on the
// same file.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "imaging/png_internal.h"
#include "shared/stream.h"

namespace pakmill {
namespace {

constexpr int kSize = 4096;

// A texture-like picture: a smooth random field (bilinear over a coarse random grid) per
// channel, fine grain on top, and an alpha channel with soft and hard edges.
const TImageData& Picture() {
  static const TImageData image = [] {
    TImageData im;
    NewImage(kSize, kSize, ifA8R8G8B8, im);
    constexpr int kCell = 64, kGrid = kSize / kCell + 2;
    uint32_t s = 12345;
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return s >> 24;
    };
    std::vector<uint8_t> grid(static_cast<size_t>(kGrid) * kGrid * 4);
    for (auto& g : grid) g = static_cast<uint8_t>(next());
    for (int y = 0; y < kSize; ++y) {
      uint8_t* p = im.Row(y);
      const int gy = y / kCell, fy = y % kCell;
      for (int x = 0; x < kSize; ++x, p += 4) {
        const int gx = x / kCell, fx = x % kCell;
        for (int c = 0; c < 4; ++c) {
          auto at = [&](int i, int j) { return grid[(static_cast<size_t>(j) * kGrid + i) * 4 + c]; };
          const int top = at(gx, gy) * (kCell - fx) + at(gx + 1, gy) * fx;
          const int bottom = at(gx, gy + 1) * (kCell - fx) + at(gx + 1, gy + 1) * fx;
          int v = (top * (kCell - fy) + bottom * fy) / (kCell * kCell);
          if (c < 3) v += static_cast<int>(next() & 3) - 1;  // grain
          if (c == 3) v = v < 96 ? 0 : v > 160 ? 255 : v;     // mostly opaque or clear
          p[c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
      }
    }
    return im;
  }();
  return image;
}

TImagingState EncoderState(int preFilter) {
  TImagingState state;
  state.SetOption(ImagingPNGCompressLevel, 9);
  state.SetOption(ImagingPNGZLibStrategy, 1);
  state.SetOption(ImagingPNGPreFilter, preFilter);
  return state;
}

// The decoders' input: Paeth on every row at level 9 (what the converters write), or the
// adaptive mix of all five filters at level 6.
const std::vector<uint8_t>& EncodedPicture(bool adaptive) {
  auto encode = [](int preFilter, int level) {
    TImagingState state = EncoderState(preFilter);
    state.SetOption(ImagingPNGCompressLevel, level);
    TMemoryStream st;
    imaging::SavePng(st, {Picture()}, state);
    return st.Data();
  };
  static const std::vector<uint8_t> paeth = encode(5, 9);
  static const std::vector<uint8_t> mixed = encode(6, 6);
  return adaptive ? mixed : paeth;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize * kSize * 4);
}

void BM_Encode(benchmark::State& state) {
  const TImageData& image = Picture();
  TImagingState options = EncoderState(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TMemoryStream st;
    imaging::SavePng(st, {image}, options);
    benchmark::DoNotOptimize(st.Data().data());
    state.counters["bytes_out"] = static_cast<double>(st.Data().size());
  }
  SetBytes(state);
}
// Level 9 is slow on grainy data (seconds per iteration): one iteration is enough.
BENCHMARK(BM_Encode)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond)->ArgName("prefilter")->Iterations(1);

// What the writer does outside zlib: serialise every row to PNG byte order and filter it.
void BM_FilterOnly(benchmark::State& state) {
  const TImageData& image = Picture();
  const bool adaptive = state.range(0) == 6;
  const size_t n = static_cast<size_t>(kSize) * 4;
  std::vector<uint8_t> prev(n, 0), cur(n), out((n + 1) * 5);
  for (auto _ : state) {
    for (int y = 0; y < kSize; ++y) {
      imaging::internal::SerializeRow(image, y, cur.data());
      if (adaptive) {
        uint64_t best = ~uint64_t{0};
        for (int t = 0; t < 5; ++t) {
          imaging::internal::FilterRow(t, cur.data(), prev.data(), n, 4, &out[t * (n + 1) + 1]);
          best = std::min(best, imaging::internal::FilterCost(&out[t * (n + 1) + 1], n));
        }
        benchmark::DoNotOptimize(best);
      } else {
        imaging::internal::FilterRow(4, cur.data(), prev.data(), n, 4, &out[1]);
      }
      benchmark::DoNotOptimize(out.data());
      std::swap(prev, cur);
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_FilterOnly)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond)->ArgName("prefilter");

void BM_DecodeOurs(benchmark::State& state) {
  const auto& png = EncodedPicture(state.range(0) != 0);
  TImagingState options;
  for (auto _ : state) {
    std::vector<TImageData> images;
    if (!imaging::LoadPng(png, options, false, images)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(images.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_DecodeOurs)->Arg(0)->Arg(1)->ArgName("adaptive")->Unit(benchmark::kMillisecond);

struct TMemoryReader {
  const uint8_t* Data;
  size_t Size, Pos;
};

void BM_DecodeLibpng(benchmark::State& state) {
  const auto& png = EncodedPicture(state.range(0) != 0);
  std::vector<uint8_t> pixels(static_cast<size_t>(kSize) * kSize * 4);
  std::vector<png_bytep> rows(kSize);
  for (int y = 0; y < kSize; ++y) rows[y] = &pixels[static_cast<size_t>(y) * kSize * 4];
  for (auto _ : state) {
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    TMemoryReader reader{png.data(), png.size(), 0};
    png_set_read_fn(p, &reader, [](png_structp ps, png_bytep out, png_size_t n) {
      auto* r = static_cast<TMemoryReader*>(png_get_io_ptr(ps));
      if (r->Size - r->Pos < n) png_error(ps, "short");
      std::memcpy(out, r->Data + r->Pos, n);
      r->Pos += n;
    });
    png_read_info(p, info);
    png_set_bgr(p);  // the same B, G, R, A layout as ours
    png_read_image(p, rows.data());
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    benchmark::DoNotOptimize(pixels.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_DecodeLibpng)->Arg(0)->Arg(1)->ArgName("adaptive")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pakmill

BENCHMARK_MAIN();
