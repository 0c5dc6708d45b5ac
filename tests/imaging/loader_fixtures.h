// Helpers of the loader tests: the fixture files, the reference pixels stored beside them (PNM/PAM
// as written by netpbm, ImageMagick, Pillow or the fixture script, and raw RGBA dumps), read by a
// deliberately separate minimal reader; a reading of our images' pixels that depends only on the
// documented byte layouts, not on the conversion code under test elsewhere; and the checks every
// loader gets on damaged input.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "shared/errors.h"
#include "shared/utils.h"
#include "support/files.h"

namespace pakmill::imaging::testing {

// A file under tests/fixtures/imaging, e.g. "psd/rgb8.psd".
inline std::vector<uint8_t> ReadFixture(const std::string& rel) {
  return ::pakmill::testing::ReadFixtureFile("imaging/" + rel);
}

// Reference pixels: 1 to 4 samples per pixel (grey, grey+alpha, RGB, RGBA) of up to 16 bits.
struct TRefImage {
  int Width = 0, Height = 0, Depth = 0;
  uint32_t Maxval = 0;
  std::vector<uint32_t> Samples;  // Width * Height * Depth, in file order

  // Pixel (x, y) as R, G, B, A scaled to 0..65535.
  std::array<uint32_t, 4> Rgba16(int x, int y) const {
    const uint32_t* s = Samples.data() + (static_cast<size_t>(y) * Width + x) * Depth;
    auto sc = [this](uint32_t v) { return v * 65535 / Maxval; };
    switch (Depth) {
      case 1:
        return {sc(s[0]), sc(s[0]), sc(s[0]), 65535};
      case 2:
        return {sc(s[0]), sc(s[0]), sc(s[0]), sc(s[1])};
      case 3:
        return {sc(s[0]), sc(s[1]), sc(s[2]), 65535};
      default:
        return {sc(s[0]), sc(s[1]), sc(s[2]), sc(s[3])};
    }
  }
  // The same as 8-bit values.
  TColor32Rec At(int x, int y) const {
    const auto c = Rgba16(x, y);
    return TColor32Rec{static_cast<uint8_t>(c[2] >> 8), static_cast<uint8_t>(c[1] >> 8),
                       static_cast<uint8_t>(c[0] >> 8), static_cast<uint8_t>(c[3] >> 8)};
  }
};

namespace internal {

// The header of one P5, P6 or P7 image at `pos`; moves `pos` to its first sample. False when
// there is no such header.
inline bool ReadPnmHeader(const std::vector<uint8_t>& d, size_t& pos, TRefImage& r) {
  if (pos + 3 > d.size() || d[pos] != 'P' || (d[pos + 1] != '5' && d[pos + 1] != '6' && d[pos + 1] != '7')) {
    return false;
  }
  const char kind = static_cast<char>(d[pos + 1]);
  pos += 2;
  auto word = [&]() {
    while (pos < d.size() && std::isspace(d[pos])) ++pos;
    std::string w;
    while (pos < d.size() && !std::isspace(d[pos])) w.push_back(static_cast<char>(d[pos++]));
    return w;
  };
  auto number = [&]() { return static_cast<int>(std::strtol(word().c_str(), nullptr, 10)); };
  if (kind == '7') {
    for (std::string key = word(); !key.empty() && key != "ENDHDR"; key = word()) {
      if (key == "WIDTH") {
        r.Width = number();
      } else if (key == "HEIGHT") {
        r.Height = number();
      } else if (key == "DEPTH") {
        r.Depth = number();
      } else if (key == "MAXVAL") {
        r.Maxval = static_cast<uint32_t>(number());
      } else {
        while (pos < d.size() && d[pos] != '\n') ++pos;  // TUPLTYPE and comments
      }
    }
  } else {
    r.Width = number();
    r.Height = number();
    r.Maxval = static_cast<uint32_t>(number());
    r.Depth = kind == '5' ? 1 : 3;
  }
  ++pos;  // the single whitespace before the samples
  return r.Width > 0 && r.Height > 0 && r.Depth >= 1 && r.Depth <= 4 && r.Maxval > 0 && r.Maxval <= 65535;
}

}  // namespace internal

// The images of a reference file, one after the other; every byte of it must belong to one.
inline std::vector<TRefImage> ReadReference(const std::string& rel) {
  const std::vector<uint8_t> d = ReadFixture(rel);
  std::vector<TRefImage> out;
  size_t pos = 0;
  while (pos < d.size()) {
    TRefImage r;
    if (!internal::ReadPnmHeader(d, pos, r)) break;
    const size_t bytes = r.Maxval > 255 ? 2 : 1;
    const size_t n = static_cast<size_t>(r.Width) * r.Height * r.Depth;
    if (pos > d.size() || (d.size() - pos) / bytes < n) break;
    r.Samples.resize(n);
    for (size_t i = 0; i < n; ++i) {
      r.Samples[i] = bytes == 2 ? (d[pos + 2 * i] << 8 | d[pos + 2 * i + 1]) : d[pos + i];
    }
    pos += n * bytes;
    out.push_back(std::move(r));
  }
  EXPECT_FALSE(out.empty()) << "unreadable reference " << rel;
  EXPECT_EQ(pos, d.size()) << "reference " << rel << " has bytes that are no image";
  return out;
}

// A reference file of exactly one image.
inline TRefImage ReadSingleReference(const std::string& rel) {
  std::vector<TRefImage> refs = ReadReference(rel);
  EXPECT_EQ(refs.size(), 1u) << rel;
  return refs.empty() ? TRefImage{} : std::move(refs[0]);
}

// A raw dump of R, G, B, A samples, rows top down, frame after frame, of images of the given
// size: bytes, or (sampleBytes 2) little-endian 16-bit words.
inline std::vector<TRefImage> ReadRawReferences(const std::string& rel, int width, int height, int sampleBytes = 1) {
  const std::vector<uint8_t> d = ReadFixture(rel);
  const size_t frameBytes = static_cast<size_t>(width) * height * 4 * sampleBytes;
  EXPECT_TRUE(!d.empty() && d.size() % frameBytes == 0) << rel << " holds no whole frames";
  std::vector<TRefImage> out;
  for (size_t at = 0; at + frameBytes <= d.size(); at += frameBytes) {
    TRefImage r;
    r.Width = width;
    r.Height = height;
    r.Depth = 4;
    r.Maxval = sampleBytes == 2 ? 65535 : 255;
    r.Samples.resize(frameBytes / sampleBytes);
    for (size_t i = 0; i < r.Samples.size(); ++i) {
      r.Samples[i] = sampleBytes == 2 ? GetLE16(&d[at + 2 * i]) : d[at + i];
    }
    out.push_back(std::move(r));
  }
  return out;
}

// A raw dump of exactly one image.
inline TRefImage ReadRawReference(const std::string& rel, int width, int height, int sampleBytes = 1) {
  std::vector<TRefImage> refs = ReadRawReferences(rel, width, height, sampleBytes);
  EXPECT_EQ(refs.size(), 1u) << rel;
  return refs.empty() ? TRefImage{} : std::move(refs[0]);
}

inline bool IsWide(TImageFormat f) {
  return f == ifGray16 || f == ifA16Gray16 || f == ifR16G16B16 || f == ifA16R16G16B16;
}

// Our pixel (x, y) as R, G, B, A scaled to 0..65535, read from the documented byte layout. The
// packed 16-bit formats widen each field to 8 bits by bit replication first.
inline std::array<uint32_t, 4> Rgba16(const TImageData& img, int x, int y) {
  const uint8_t* p = img.Row(y) + static_cast<size_t>(x) * GetFormatInfo(img.Format).BytesPerPixel;
  auto w = [p](int i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return static_cast<uint32_t>(v);
  };
  auto b = [p](int i) { return static_cast<uint32_t>(p[i]) * 257; };
  // Field `bits` wide at `shift` of the little-endian word, widened to 8 bits, then to 16.
  auto field = [&w](int shift, int bits) {
    const uint32_t v = (w(0) >> shift) & ((1u << bits) - 1);
    uint32_t r = v << (8 - bits);
    for (int have = bits; have < 8; have += bits) r |= r >> bits;
    return r * 257;
  };
  switch (img.Format) {
    case ifBinary: {
      const uint32_t v = p[0] ? 65535 : 0;
      return {v, v, v, 65535};
    }
    case ifIndex8: {
      const TColor32Rec c = img.Palette.at(p[0]);
      return {c.R * 257u, c.G * 257u, c.B * 257u, c.A * 257u};
    }
    case ifGray8:
      return {b(0), b(0), b(0), 65535};
    case ifA8Gray8:
      return {b(0), b(0), b(0), b(1)};
    case ifGray16:
      return {w(0), w(0), w(0), 65535};
    case ifA16Gray16:
      return {w(0), w(0), w(0), w(1)};
    case ifR8G8B8:
    case ifX8R8G8B8:
      return {b(2), b(1), b(0), 65535};
    case ifA8R8G8B8:
      return {b(2), b(1), b(0), b(3)};
    case ifR16G16B16:
      return {w(2), w(1), w(0), 65535};
    case ifA16R16G16B16:
      return {w(2), w(1), w(0), w(3)};
    case ifR5G6B5:
      return {field(11, 5), field(5, 6), field(0, 5), 65535};
    case ifX1R5G5B5:
      return {field(10, 5), field(5, 5), field(0, 5), 65535};
    case ifA1R5G5B5:
      return {field(10, 5), field(5, 5), field(0, 5), (w(0) & 0x8000) ? 65535u : 0u};
    case ifA4R4G4B4:
      return {field(8, 4), field(4, 4), field(0, 4), field(12, 4)};
    default:
      ADD_FAILURE() << "format without a reference mapping: " << GetFormatInfo(img.Format).Name;
      return {};
  }
}

// Our pixel (x, y) as 8-bit R, G, B, A (the top byte of each 16-bit value).
inline TColor32Rec PixelOf(const TImageData& img, int x, int y) {
  const auto c = Rgba16(img, x, y);
  return TColor32Rec{static_cast<uint8_t>(c[2] >> 8), static_cast<uint8_t>(c[1] >> 8),
                     static_cast<uint8_t>(c[0] >> 8), static_cast<uint8_t>(c[3] >> 8)};
}

// How strictly MatchesReference compares.
struct TMatch {
  int Tolerance = 0;  // per channel, in 8-bit steps
  // Colour compared only where the reference is visible: decoders disagree on what colour a
  // fully transparent pixel has.
  bool VisibleColourOnly = false;
  // 16-bit formats exactly when the reference has 16-bit samples; off for references that
  // always have them.
  bool SamePrecision = true;
};
inline constexpr TMatch kExact{};
inline constexpr TMatch kVisibleColour{.VisibleColourOnly = true};

// Same size, same precision, same pixels.
inline ::testing::AssertionResult MatchesReference(const TImageData& img, const TRefImage& ref,
                                                   TMatch how = kExact) {
  if (img.Width != ref.Width || img.Height != ref.Height) {
    return ::testing::AssertionFailure()
           << "size " << img.Width << "x" << img.Height << ", reference " << ref.Width << "x" << ref.Height;
  }
  if (img.Bits.size() != static_cast<size_t>(img.RowBytes()) * img.Height) {
    return ::testing::AssertionFailure() << "pixel buffer of " << img.Bits.size() << " bytes";
  }
  if (how.SamePrecision && IsWide(img.Format) != (ref.Maxval > 255)) {
    return ::testing::AssertionFailure()
           << "format " << GetFormatInfo(img.Format).Name << " for reference maxval " << ref.Maxval;
  }
  const uint32_t tolerance = static_cast<uint32_t>(how.Tolerance) * 257;
  for (int y = 0; y < img.Height; ++y) {
    for (int x = 0; x < img.Width; ++x) {
      auto got = Rgba16(img, x, y);
      auto want = ref.Rgba16(x, y);
      if (how.VisibleColourOnly && want[3] == 0) got[0] = got[1] = got[2] = want[0] = want[1] = want[2] = 0;
      for (int i = 0; i < 4; ++i) {
        if ((got[i] > want[i] ? got[i] - want[i] : want[i] - got[i]) > tolerance) {
          return ::testing::AssertionFailure()
                 << "pixel (" << x << "," << y << "): got " << got[0] << "," << got[1] << "," << got[2] << ","
                 << got[3] << " want " << want[0] << "," << want[1] << "," << want[2] << "," << want[3];
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A loader call with a fresh state; `animated` switches GIF animation composing on.
struct TLoadResult {
  bool Ok = false;
  std::vector<TImageData> Images;
  TImagingState State;
};

inline TLoadResult LoadWith(TLoadFn load, std::span<const uint8_t> data, bool all = true,
                            bool animated = false) {
  TLoadResult r;
  r.State.SetOption(ImagingGifLoadAnimated, animated ? 1 : 0);
  r.Ok = load(data, r.State, all, r.Images);
  return r;
}

// Each fixture of a loader, with what it must decode to; the reference is "<file>.ref.pam".
struct TFixtureCase {
  const char* File;
  TImageFormat Format;  // of the first image
  size_t Images = 1;
};
inline std::ostream& operator<<(std::ostream& os, const TFixtureCase& c) { return os << c.File; }
inline std::string CaseName(const ::testing::TestParamInfo<TFixtureCase>& info) {
  std::string n = info.param.File;
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

// Loads the fixture with `fn` and checks every image against its reference.
inline void CheckFixture(TLoadFn fn, const TFixtureCase& c) {
  const auto data = ReadFixture(c.File);
  const auto refs = ReadReference(std::string(c.File) + ".ref.pam");
  const auto r = LoadWith(fn, data);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(c.Images, r.Images.size());
  ASSERT_EQ(refs.size(), r.Images.size());
  EXPECT_EQ(GetFormatInfo(c.Format).Name, std::string(GetFormatInfo(r.Images[0].Format).Name));
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    EXPECT_TRUE(MatchesReference(r.Images[i], refs[i]));
  }
  // Only the first image when only the first is wanted.
  const auto first = LoadWith(fn, data, false);
  ASSERT_TRUE(first.Ok);
  ASSERT_GE(first.Images.size(), 1u);
  EXPECT_TRUE(MatchesReference(first.Images[0], refs[0]));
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

// Every shorter prefix of a loadable file is a clean failure (or, where a prefix still holds a
// complete image, a success): never a crash, an exception or a read past the data. The prefix is
// copied into a buffer of its own size so that the sanitizers see any overread.
inline void CheckEveryPrefix(TLoadFn fn, const std::vector<uint8_t>& data, size_t step = 1) {
  for (size_t n = 0; n < data.size(); n += step) {
    std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    TImagingState state;
    std::vector<TImageData> images;
    EXPECT_NO_THROW(fn(prefix, state, true, images)) << "prefix of " << n << " bytes";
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

// Copies of a loadable file with a few bytes changed (anywhere, and more often in the first 64
// bytes where the headers are): each load must end in true or false, never in a crash, an
// exception or a read past the data. Deterministic, so a failure can be replayed.
inline void CheckMutations(TLoadFn fn, const std::vector<uint8_t>& data, int copies = 300) {
  std::mt19937 rng(12345);
  for (int i = 0; i < copies; ++i) {
    std::vector<uint8_t> m = data;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < changes && !m.empty(); ++k) {
      const size_t limit = (rng() % 2) ? std::min<size_t>(m.size(), 64) : m.size();
      const size_t at = rng() % limit;
      static constexpr uint8_t kSpecial[] = {0x00, 0xFF, 0x7F, 0x80, '0', '9', ' ', '\n', '"', '#'};
      m[at] = (rng() % 2) ? kSpecial[rng() % sizeof(kSpecial)] : static_cast<uint8_t>(rng());
    }
    TImagingState state;
    std::vector<TImageData> images;
    EXPECT_NO_THROW(fn(m, state, true, images)) << "copy " << i;
  }
}

}  // namespace pakmill::imaging::testing
