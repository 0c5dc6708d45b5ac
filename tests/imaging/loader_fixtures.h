// Helpers of the loader tests: fixture files, the reference pixels stored beside them (PNM/PAM
// and PFM as written by the fixture script), and a reading of our images' pixels that depends
// only on the documented byte layouts, not on the conversion code under test elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "shared/errors.h"
#include "support/files.h"

namespace pakmill::imaging::testing {

inline std::vector<uint8_t> ReadFixture(const std::string& rel) {
  return ::pakmill::testing::ReadFixtureFile("imaging/" + rel);
}

// 8-bit reference pixels as R, G, B, A (alpha 255 where the file has none).
struct TRefImage {
  int32_t Width = 0, Height = 0;
  std::vector<TColor32Rec> Pixels;
  TColor32Rec At(int32_t x, int32_t y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

// P5, P6 and P7 with 8-bit samples (1 to 4 channels: grey, grey+alpha, RGB, RGBA).
inline TRefImage ReadPnmReference(const std::string& rel) {
  const std::vector<uint8_t> d = ReadFixture(rel);
  std::string text(d.begin(), d.end());
  std::istringstream in(text);
  std::string magic;
  in >> magic;
  int w = 0, h = 0, depth = 0, maxval = 0;
  if (magic == "P7") {
    std::string key;
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH")
        in >> w;
      else if (key == "HEIGHT")
        in >> h;
      else if (key == "DEPTH")
        in >> depth;
      else if (key == "MAXVAL")
        in >> maxval;
      else
        in.ignore(1 << 20, '\n');
    }
  } else {
    in >> w >> h >> maxval;
    depth = magic == "P5" ? 1 : 3;
  }
  in.get();  // the single whitespace before the samples
  const size_t start = static_cast<size_t>(in.tellg());
  TRefImage ref;
  ref.Width = w;
  ref.Height = h;
  EXPECT_EQ(maxval, 255);
  EXPECT_EQ(d.size() - start, static_cast<size_t>(w) * h * depth) << rel;
  if (d.size() - start != static_cast<size_t>(w) * h * depth) return ref;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    const uint8_t* p = &d[start + i * depth];
    TColor32Rec c;
    if (depth <= 2) {
      c = TColor32Rec{p[0], p[0], p[0], static_cast<uint8_t>(depth == 2 ? p[1] : 255)};
    } else {
      c = TColor32Rec{p[2], p[1], p[0], static_cast<uint8_t>(depth == 4 ? p[3] : 255)};
    }
    ref.Pixels.push_back(c);
  }
  return ref;
}

// The pixel at (x, y) of one of the formats our loaders produce, from the documented layout.
inline TColor32Rec PixelOf(const TImageData& image, int32_t x, int32_t y) {
  const uint8_t* p = image.Row(y) + static_cast<size_t>(x) * GetFormatInfo(image.Format).BytesPerPixel;
  switch (image.Format) {
    case ifGray8:
      return {p[0], p[0], p[0], 255};
    case ifA8Gray8:
      return {p[0], p[0], p[0], p[1]};
    case ifR8G8B8:
      return {p[0], p[1], p[2], 255};
    case ifX8R8G8B8:
      return {p[0], p[1], p[2], 255};
    case ifA8R8G8B8:
      return {p[0], p[1], p[2], p[3]};
    case ifIndex8:
      return image.Palette.at(p[0]);
    default:
      ADD_FAILURE() << "unexpected format " << GetFormatInfo(image.Format).Name;
      return {};
  }
}

// Every pixel equal to the reference; colour is compared only where the reference is visible,
// since decoders disagree on what colour a fully transparent pixel has.
inline void ExpectPixelsEqual(const TImageData& image, const TRefImage& ref) {
  ASSERT_EQ(image.Width, ref.Width);
  ASSERT_EQ(image.Height, ref.Height);
  ASSERT_EQ(image.Bits.size(), static_cast<size_t>(image.RowBytes()) * image.Height);
  int mismatches = 0;
  for (int32_t y = 0; y < ref.Height; ++y) {
    for (int32_t x = 0; x < ref.Width; ++x) {
      TColor32Rec got = PixelOf(image, x, y), want = ref.At(x, y);
      if (want.A == 0) got.R = got.G = got.B = want.R = want.G = want.B = 0;
      if (!(got == want) && ++mismatches <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got RGBA " << int(got.R) << "," << int(got.G)
                      << "," << int(got.B) << "," << int(got.A) << " want " << int(want.R) << ","
                      << int(want.G) << "," << int(want.B) << "," << int(want.A);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Loads with a fresh state; `animated` switches GIF animation composing on.
struct TLoadResult {
  bool Ok = false;
  std::vector<TImageData> Images;
  TImagingState State;
};

inline TLoadResult LoadWith(TLoadFn load, const std::vector<uint8_t>& data, bool all = true,
                            bool animated = false) {
  TLoadResult r;
  r.State.SetOption(ImagingGifLoadAnimated, animated ? 1 : 0);
  r.Ok = load(TBytes(data.data(), data.size()), r.State, all, r.Images);
  return r;
}

// Every prefix of `data` shorter than `upTo` bytes must fail cleanly (no crash, no exception).
inline void ExpectEveryPrefixFails(TLoadFn load, const std::vector<uint8_t>& data, size_t upTo) {
  for (size_t n = 0; n < upTo && n < data.size(); ++n) {
    std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    TImagingState state;
    state.SetOption(ImagingGifLoadAnimated, 1);
    std::vector<TImageData> images;
    bool ok = true;
    EXPECT_NO_THROW(ok = load(TBytes(cut.data(), cut.size()), state, true, images)) << "prefix " << n;
    EXPECT_FALSE(ok) << "prefix of " << n << " bytes loaded";
  }
}

// Flipping bytes anywhere must never crash or throw anything but the memory budget error.
inline void ExpectDamageIsSafe(TLoadFn load, const std::vector<uint8_t>& data, size_t from) {
  for (size_t i = from; i < data.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(data[i] ^ 0x55)}) {
      std::vector<uint8_t> bad = data;
      bad[i] = v;
      TImagingState state;
      state.SetOption(ImagingGifLoadAnimated, 1);
      std::vector<TImageData> images;
      try {
        if (load(TBytes(bad.data(), bad.size()), state, true, images)) {
          for (const TImageData& im : images) {
            EXPECT_EQ(im.Bits.size(), static_cast<size_t>(im.RowBytes()) * im.Height);
          }
        }
      } catch (const EMemoryBudgetError&) {
      }
    }
  }
}

}  // namespace pakmill::imaging::testing
