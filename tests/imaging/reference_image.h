// Test helpers of the loader tests: reading fixtures, the reference pixels stored beside them
// (PAM files written by netpbm, ImageMagick or Pillow, parsed here by a deliberately separate
// minimal reader), and comparing a decoded image with them channel by channel.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/imaging.h"
#include "support/files.h"

namespace pakmill::imaging::testref {

inline std::string FixturePath(const std::string& rel) {
  return std::string(PAKMILL_FIXTURES_DIR) + "/imaging/" + rel;
}

inline std::vector<uint8_t> ReadFixture(const std::string& rel) {
  return ::pakmill::testing::ReadExistingFile(FixturePath(rel));
}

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
};

// The images of a reference file: P7 headers (WIDTH, HEIGHT, DEPTH, MAXVAL, ENDHDR) and rasters.
inline std::vector<TRefImage> ReadReference(const std::string& rel) {
  const std::vector<uint8_t> d = ReadFixture(rel);
  std::vector<TRefImage> out;
  size_t pos = 0;
  while (pos + 3 <= d.size() && d[pos] == 'P' && d[pos + 1] == '7') {
    TRefImage r;
    size_t eol = pos;
    for (;;) {
      const size_t start = eol;
      while (eol < d.size() && d[eol] != '\n') ++eol;
      const std::string line(d.begin() + static_cast<ptrdiff_t>(start),
                             d.begin() + static_cast<ptrdiff_t>(eol));
      ++eol;
      std::istringstream ls(line);
      std::string key;
      ls >> key;
      if (key == "WIDTH") ls >> r.Width;
      if (key == "HEIGHT") ls >> r.Height;
      if (key == "DEPTH") ls >> r.Depth;
      if (key == "MAXVAL") ls >> r.Maxval;
      if (key == "ENDHDR" || eol >= d.size()) break;
    }
    const size_t bytes = r.Maxval > 255 ? 2 : 1;
    const size_t n = static_cast<size_t>(r.Width) * r.Height * r.Depth;
    if (eol + n * bytes > d.size()) break;
    r.Samples.resize(n);
    for (size_t i = 0; i < n; ++i) {
      r.Samples[i] = bytes == 2 ? (d[eol + 2 * i] << 8 | d[eol + 2 * i + 1]) : d[eol + i];
    }
    pos = eol + n * bytes;
    out.push_back(std::move(r));
  }
  EXPECT_FALSE(out.empty()) << "unreadable reference " << rel;
  return out;
}

inline bool IsWide(TImageFormat f) {
  return f == ifGray16 || f == ifA16Gray16 || f == ifR16G16B16 || f == ifA16R16G16B16;
}

// Our pixel (x, y) as R, G, B, A scaled to 0..65535, read from the documented byte layout.
inline std::array<uint32_t, 4> Rgba16(const TImageData& img, int x, int y) {
  const uint8_t* p = img.Row(y) + static_cast<size_t>(x) * GetFormatInfo(img.Format).BytesPerPixel;
  auto w = [p](int i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return static_cast<uint32_t>(v);
  };
  auto b = [p](int i) { return static_cast<uint32_t>(p[i]) * 257; };
  switch (img.Format) {
    case ifBinary: {
      const uint32_t v = p[0] ? 65535 : 0;
      return {v, v, v, 65535};
    }
    case ifIndex8: {
      const TColor32Rec c = img.Palette[p[0]];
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
      return {b(2), b(1), b(0), 65535};
    case ifA8R8G8B8:
      return {b(2), b(1), b(0), b(3)};
    case ifR16G16B16:
      return {w(2), w(1), w(0), 65535};
    case ifA16R16G16B16:
      return {w(2), w(1), w(0), w(3)};
    default:
      ADD_FAILURE() << "format without a reference mapping: " << GetFormatInfo(img.Format).Name;
      return {};
  }
}

// Same size, same precision (16-bit exactly when the reference is), same pixels.
inline ::testing::AssertionResult MatchesReference(const TImageData& img, const TRefImage& ref) {
  if (img.Width != ref.Width || img.Height != ref.Height) {
    return ::testing::AssertionFailure()
           << "size " << img.Width << "x" << img.Height << ", reference " << ref.Width << "x" << ref.Height;
  }
  if (IsWide(img.Format) != (ref.Maxval > 255)) {
    return ::testing::AssertionFailure()
           << "format " << GetFormatInfo(img.Format).Name << " for reference maxval " << ref.Maxval;
  }
  for (int y = 0; y < img.Height; ++y) {
    for (int x = 0; x < img.Width; ++x) {
      const auto got = Rgba16(img, x, y);
      const auto want = ref.Rgba16(x, y);
      if (got != want) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << "," << y << "): got " << got[0] << "," << got[1] << "," << got[2] << ","
               << got[3] << " want " << want[0] << "," << want[1] << "," << want[2] << "," << want[3];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A loader call on a fixture with a fresh state.
struct TLoadResult {
  bool Ok = false;
  std::vector<TImageData> Images;
  TImagingState State;
};
inline TLoadResult Load(TLoadFn fn, std::span<const uint8_t> data, bool all = true) {
  TLoadResult r;
  r.Ok = fn(data, r.State, all, r.Images);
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
  const auto r = Load(fn, data);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(c.Images, r.Images.size());
  ASSERT_EQ(refs.size(), r.Images.size());
  EXPECT_EQ(GetFormatInfo(c.Format).Name, std::string(GetFormatInfo(r.Images[0].Format).Name));
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    EXPECT_TRUE(MatchesReference(r.Images[i], refs[i]));
  }
  // Only the first image when only the first is wanted.
  const auto first = Load(fn, data, false);
  ASSERT_TRUE(first.Ok);
  ASSERT_GE(first.Images.size(), 1u);
  EXPECT_TRUE(MatchesReference(first.Images[0], refs[0]));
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

}  // namespace pakmill::imaging::testref
