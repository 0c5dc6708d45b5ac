// Test helpers for everything that writes or reads PNG: a chunk reader that checks every CRC, a
// whole-file reader that inflates each frame's image data and undoes the row filters by itself,
// builders of hand-made files and of small input images (uncompressed Targa, PGM and BMP), and
// control decoders: Pillow (which reads APNG) and pngcheck.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "archive_builders.h"
#include "imaging/imaging.h"
#include "shared/stream.h"
#include "support/files.h"

namespace pakmill::testpng {

// The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted by
// 24, would not fit. The bytes 00 00 01 00 give 256. The caller must have 4 bytes at p.
inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// `data` is the payload alone; length and CRC are checked in ParseChunks and not kept.
struct TChunk {
  std::string type;
  std::vector<uint8_t> data;
};

// The fields of an fcTL chunk in their stored order, 26 bytes in all.
struct TFrameControl {
  uint32_t seq = 0, width = 0, height = 0, x = 0, y = 0;
  uint16_t delayNum = 0, delayDen = 0;
  uint8_t dispose = 0, blend = 0;
};

// One frame as stored: its size, the filter type of every row and the unfiltered rows.
struct TFrame {
  uint32_t width = 0, height = 0;
  // Stays empty when the inflated size does not fit the frame, and ends with the offending type
  // when a row has an unknown one.
  std::vector<int> filters;
  std::vector<uint8_t> pixels;  // height rows of width * bytes-per-pixel bytes, PNG sample order
};

struct TPng {
  std::vector<TChunk> chunks;
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour = 0, compression = 0, filterMethod = 0, interlace = 0;
  // Empty, not 0, when the file has no acTL chunk.
  std::optional<uint32_t> numFrames, numPlays;  // acTL
  // Not always parallel to `frames`. When the default image stands outside the animation, its IDAT
  // comes before the first fcTL, so `frames` has one entry more and fctl[0] describes frames[1].
  std::vector<TFrameControl> fctl;
  std::vector<uint32_t> fdatSeq;
  std::vector<TChunk> palette;  // PLTE, tRNS, pHYs when present (in file order)
  std::vector<TFrame> frames;   // the default image first, then one per fdAT group

  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& c : chunks) t.push_back(c.type);
    return t;
  }
  // Gives the first chunk of that type, or null. The pointer leads into `chunks`, so it must not
  // be kept once this object is gone or the vector has changed.
  const TChunk* Find(const std::string& type) const {
    for (const auto& c : chunks)
      if (c.type == type) return &c;
    return nullptr;
  }
  int Channels() const {
    switch (colour) {
      // A palette image stores one index per pixel, so it counts as one channel like greyscale.
      case 0: case 3: return 1;
      case 2: return 3;
      case 4: return 2;
      case 6: return 4;
    }
    // An unknown colour type makes BitsPerPixel() 0, and Unfilter then expects rows that consist
    // of the filter byte alone.
    return 0;
  }
  int BitsPerPixel() const { return Channels() * depth; }
};

// Chunks of a PNG file; fails the test on a bad signature, a short chunk or a wrong CRC.
inline std::vector<TChunk> ParseChunks(std::span<const uint8_t> png) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<TChunk> chunks;
  EXPECT_GE(png.size(), 8u);
  if (png.size() < 8 || std::memcmp(png.data(), kSig, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return chunks;
  }
  size_t pos = 8;
  while (pos < png.size()) {
    // The smallest chunk has 12 bytes: 4 of length, 4 of type and 4 of CRC.
    if (png.size() - pos < 12) {
      ADD_FAILURE() << "truncated chunk at " << pos;
      break;
    }
    const uint32_t len = BE32(&png[pos]);
    // `len` comes from the file and can be close to 4 GiB. It is compared with what is left
    // instead of being added to `pos`, so the sum can't overflow, and the data and CRC read below
    // lie inside the file.
    if (png.size() - pos - 12 < len) {
      ADD_FAILURE() << "chunk longer than the file at " << pos;
      break;
    }
    TChunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + static_cast<long>(pos + 8), png.begin() + static_cast<long>(pos + 8 + len));
    // The CRC covers type and data but not the length field, hence the start at pos + 4 and len +
    // 4 bytes. A mismatch is reported and parsing goes on.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[pos + 4], len + 4));
    EXPECT_EQ(crc, BE32(&png[pos + 8 + len])) << "CRC of " << c.type;
    chunks.push_back(std::move(c));
    // With the 13-byte IHDR at 8, the next chunk starts at 8 + 12 + 13 = 33.
    pos += 12 + len;
  }
  return chunks;
}

inline std::vector<std::string> ChunkTypes(const std::vector<TChunk>& chunks) {
  std::vector<std::string> t;
  for (const auto& c : chunks) t.push_back(c.type);
  return t;
}

inline std::vector<uint8_t> Inflate(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) ADD_FAILURE() << "inflateInit";
  // zlib's next_in is declared without const by default, though inflate() does not write to its
  // input.
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appended before `rc` is looked at, because the call that returns Z_STREAM_END can deliver
    // the last bytes as well.
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // A stream cut short leaves the loop with another code and fails here; what was inflated up to
  // then is still returned.
  EXPECT_EQ(rc, Z_STREAM_END) << "image data is not one complete zlib stream";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the zlib stream";
  inflateEnd(&z);
  return out;
}

// Filter type byte of each of `rows` scanlines of `rowBytes` bytes in the inflated data.
inline std::vector<int> FilterTypes(const std::vector<uint8_t>& raw, size_t rowBytes, size_t rows) {
  std::vector<int> types;
  EXPECT_EQ(raw.size(), (rowBytes + 1) * rows);
  // A row takes rowBytes + 1 bytes with the filter type first, so rows of 12 bytes have their
  // types at 0, 13 and 26. The second condition stops at the last complete row when the data is
  // too short.
  for (size_t r = 0; r < rows && (r + 1) * (rowBytes + 1) <= raw.size(); ++r) types.push_back(raw[r * (rowBytes + 1)]);
  return types;
}

// Picks the neighbour closest to a + b - c, where a is left, b above and c above left. Ties go to
// a, then b, and this order is part of the PNG format. For a = 10, b = 20, c = 12 the estimate is
// 18 with distances 8, 2 and 6, so the result is 20.
inline int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the row filters of one frame's inflated image data.
inline TFrame Unfilter(const std::vector<uint8_t>& raw, uint32_t width, uint32_t height, int bitsPerPixel) {
  TFrame f;
  f.width = width;
  f.height = height;
  // Rows are padded to whole bytes: 5 pixels of 1 bit take (5 + 7) / 8 = 1 byte, and 3 pixels of
  // 24 bits take 9.
  const size_t rowBytes = (size_t(width) * bitsPerPixel + 7) / 8;
  // Filters work on bytes, not pixels. Below 8 bits per pixel the left neighbour is simply the
  // byte before, hence the minimum of 1.
  const size_t bpp = std::max(1, bitsPerPixel / 8);
  EXPECT_EQ(raw.size(), size_t(height) * (rowBytes + 1)) << "inflated size of a " << width << "x" << height << " frame";
  // The loops below index by row without further checks, so a wrong size ends here with no pixels
  // and no filter types.
  if (raw.size() != size_t(height) * (rowBytes + 1)) return f;
  f.pixels.assign(size_t(height) * rowBytes, 0);
  std::vector<uint8_t> zero(rowBytes, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = raw.data() + y * (rowBytes + 1);
    const int type = src[0];
    f.filters.push_back(type);
    ++src;
    uint8_t* cur = f.pixels.data() + y * rowBytes;
    // The row above the first one counts as all zeros.
    const uint8_t* prev = y ? cur - rowBytes : zero.data();
    for (size_t i = 0; i < rowBytes; ++i) {
      // a, b and c are bytes already restored, taken from this row and the one above. That is why
      // rows must run from top to bottom and bytes from left to right.
      const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      int pred = 0;
      switch (type) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        // The sum is formed as int and keeps its carry: 200 and 100 give 150.
        case 3: pred = (a + b) / 2; break;
        case 4: pred = Paeth(a, b, c); break;
        default: ADD_FAILURE() << "filter type " << type << " in row " << y; return f;
      }
      // The addition wraps at 256 by design: 250 + 10 is stored as 4.
      cur[i] = uint8_t(src[i] + pred);
    }
  }
  return f;
}

// The filter type each row of `f` gets under adaptive filtering: the type 0 to 4 whose filtered
// bytes, read as signed bytes, have the smallest sum of absolute values; the lower type on a tie.
inline std::vector<int> AdaptiveFilters(const TFrame& f, int bytesPerPixel) {
  std::vector<int> types;
  // Without rows there is nothing to choose, and the division below would be by zero.
  if (f.height == 0) return types;
  const size_t rowBytes = f.pixels.size() / f.height;
  const size_t bpp = size_t(bytesPerPixel);
  std::vector<uint8_t> zero(rowBytes, 0);
  for (uint32_t y = 0; y < f.height; ++y) {
    const uint8_t* cur = f.pixels.data() + y * rowBytes;
    const uint8_t* prev = y ? cur - rowBytes : zero.data();
    int best = 0;
    // The highest possible start value lets type 0 become the first candidate.
    uint64_t bestCost = UINT64_MAX;
    for (int type = 0; type <= 4; ++type) {
      uint64_t cost = 0;
      for (size_t i = 0; i < rowBytes; ++i) {
        // `f` holds unfiltered rows, so the neighbours are the original bytes, the same ones a
        // decoder would have restored by then.
        const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        const int pred = type == 0 ? 0 : type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : Paeth(a, b, c);
        // The difference wraps to a byte and is then read as signed: 10 - 20 is stored as 246,
        // which reads as -10 and costs 10.
        cost += uint64_t(std::abs(int(int8_t(uint8_t(cur[i] - pred)))));
      }
      if (cost < bestCost) {
        bestCost = cost;
        best = type;
      }
    }
    types.push_back(best);
  }
  return types;
}

// Reads every chunk (checking the CRCs and the order rules this system relies on) and decodes
// every frame. Failures are reported as test failures.
inline TPng ParsePng(std::span<const uint8_t> d) {
  TPng png;
  // `streams` and `sizes` grow together, so index i means the same frame in both.
  std::vector<std::vector<uint8_t>> streams;  // zlib data per frame
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  bool sawIend = false;
  for (TChunk& c : ParseChunks(d)) {
    EXPECT_FALSE(sawIend) << "chunk " << c.type << " after IEND";
    if (c.type == "IHDR") {
      EXPECT_TRUE(png.chunks.empty()) << "IHDR must come first";
      EXPECT_EQ(c.data.size(), 13u);
      // The reads below go up to byte 12, so a shorter IHDR ends the parsing here.
      if (c.data.size() < 13) return png;
      png.width = BE32(&c.data[0]);
      png.height = BE32(&c.data[4]);
      png.depth = c.data[8];
      png.colour = c.data[9];
      png.compression = c.data[10];
      png.filterMethod = c.data[11];
      png.interlace = c.data[12];
    } else if (c.type == "acTL") {
      png.numFrames = BE32(&c.data[0]);
      png.numPlays = BE32(&c.data[4]);
    } else if (c.type == "fcTL") {
      TFrameControl f;
      f.seq = BE32(&c.data[0]);
      f.width = BE32(&c.data[4]);
      f.height = BE32(&c.data[8]);
      f.x = BE32(&c.data[12]);
      f.y = BE32(&c.data[16]);
      f.delayNum = BE16(&c.data[20]);
      f.delayDen = BE16(&c.data[22]);
      f.dispose = c.data[24];
      f.blend = c.data[25];
      png.fctl.push_back(f);
      // An fcTL opens a new frame, and the IDAT or fdAT chunks after it are appended to the last
      // one opened. An fcTL before the IDAT therefore makes the default image the first frame of
      // the animation.
      streams.emplace_back();
      sizes.emplace_back(f.width, f.height);
    } else if (c.type == "IDAT") {
      if (streams.empty()) {  // a default image outside the animation, or a plain PNG
        streams.emplace_back();
        sizes.emplace_back(png.width, png.height);
      }
      // One zlib stream may be split over several IDAT chunks at any byte, so the pieces are
      // joined first and inflated later.
      streams.back().insert(streams.back().end(), c.data.begin(), c.data.end());
    } else if (c.type == "fdAT") {
      png.fdatSeq.push_back(BE32(&c.data[0]));
      if (streams.empty()) {
        ADD_FAILURE() << "fdAT before any fcTL";
      } else {
        // The first 4 bytes are the sequence number; the rest continues the zlib stream just as
        // IDAT data does.
        streams.back().insert(streams.back().end(), c.data.begin() + 4, c.data.end());
      }
    } else if (c.type == "PLTE" || c.type == "tRNS" || c.type == "pHYs") {
      png.palette.push_back(c);
    } else if (c.type == "IEND") {
      sawIend = true;
    }
    // Comes last because the move empties `c`, which the branches above still read.
    png.chunks.push_back(std::move(c));
  }
  EXPECT_TRUE(sawIend) << "no IEND";
  for (size_t i = 0; i < streams.size(); ++i) {
    // Runs after all chunks are read, when the frame streams are complete. The size is the frame's
    // own, which for an animation frame can be smaller than the image's.
    png.frames.push_back(Unfilter(Inflate(streams[i]), sizes[i].first, sizes[i].second, png.BitsPerPixel()));
  }
  return png;
}

inline std::vector<uint8_t> StreamBytes(TStream& st) {
  const int64_t pos = st.Position();
  EXPECT_EQ(pos, 0) << "a converter's result must be positioned at 0";
  std::vector<uint8_t> v = ReadAll(st);
  // Puts the stream back where it was, so the caller can read it again.
  st.SetPosition(pos);
  return v;
}

// ---- Input images ----

inline std::vector<uint8_t> Fixture(const std::string& name) {
  return ::pakmill::testing::ReadFixtureFile("convert/" + name);
}

struct TRgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A deterministic, filter-unfriendly test picture: a gradient with a hash in the low bits.
inline TRgba TestPixel(int x, int y, int salt = 0) {
  // Unsigned arithmetic makes the products wrap in a defined way, so the same x, y and salt give
  // the same pixel on any platform.
  uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(salt) * 83492791u;
  h ^= h >> 13;
  // Red and green carry 3 hash bits each, blue carries none, and alpha stays between 192 and 255.
  // For x = 1, y = 0 and salt 0 the low hash bits are 5 ^ 7 = 2, so red is 3 + 2 = 5.
  return TRgba{uint8_t(x * 3 + (h & 7)), uint8_t(y * 5 + ((h >> 3) & 7)), uint8_t((x + y + salt * 40) & 0xFF),
               uint8_t(255 - ((h >> 6) & 0x3F))};
}

// Uncompressed true-colour Targa, top-left origin; 24 or 32 bits per pixel.
inline std::vector<uint8_t> MakeTga(int w, int h, int bits, int salt = 0) {
  std::vector<uint8_t> t;
  PutTgaHeader(t, w, h, bits);
  t.reserve(18 + size_t(w) * h * (bits / 8));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRgba p = TestPixel(x, y, salt);
      // Targa stores blue first. At 24 bits the alpha of TestPixel is dropped, so a comparison
      // must expect an opaque pixel.
      t.push_back(p.b);
      t.push_back(p.g);
      t.push_back(p.r);
      if (bits == 32) t.push_back(p.a);
    }
  return t;
}

// Binary 8-bit greyscale PGM; grey level (x * 9 + y * 5) & 0xFF.
inline std::vector<uint8_t> MakePgm(int w, int h) {
  // Exactly one newline may follow the 255, since the next byte is already the first pixel.
  const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> v(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v.push_back(uint8_t((x * 9 + y * 5) & 0xFF));
  return v;
}

// 8-bit palette BMP (bottom-up rows, padded to 4 bytes), 256 palette entries.
inline std::vector<uint8_t> MakeBmp8(int w, int h) {
  // Rounds up to a multiple of 4: a width of 5 gives rows of 8 bytes.
  const int stride = (w + 3) & ~3;
  // File header, info header and palette come to 1078 bytes, and the pixels start right after
  // them.
  const uint32_t offBits = 14 + 40 + 256 * 4;
  const uint32_t size = offBits + uint32_t(stride) * h;
  // Fields not written below stay 0, among them the compression field, where 0 means uncompressed.
  std::vector<uint8_t> b(size, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  le32(2, size);
  le32(10, offBits);
  le32(14, 40);
  le32(18, uint32_t(w));
  // A positive height means that the bottom row is stored first, which is why the pixel loop
  // writes row y at h - 1 - y.
  le32(22, uint32_t(h));
  b[26] = 1;
  b[28] = 8;
  le32(46, 256);
  for (int i = 0; i < 256; ++i) {
    // The fourth byte of an entry stays 0. Pixel (1, 0) has index 11 and so shows as blue 244,
    // green 77, red 11.
    b[54 + i * 4 + 0] = uint8_t(255 - i);  // B
    b[54 + i * 4 + 1] = uint8_t(i * 7);    // G
    b[54 + i * 4 + 2] = uint8_t(i);        // R
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b[offBits + size_t(h - 1 - y) * stride + x] = uint8_t((x * 11 + y * 3) & 0xFF);
  return b;
}

// ---- Control decode through Pillow ----

inline bool HavePillow() {
  // The static keeps the answer, so Python is started once per test program and not at every call.
  static const bool have = std::system("/usr/bin/python3 -c 'import PIL.Image' >/dev/null 2>&1") == 0;
  return have;
}
inline bool HavePngcheck() {
  // The status is that of the last command, so this tells whether pngcheck is found and ignores
  // how its help call ended.
  static const bool ok = std::system("pngcheck -h >/dev/null 2>&1; command -v pngcheck >/dev/null 2>&1") == 0;
  return ok;
}

inline std::vector<uint8_t> Save(const std::vector<TImageData>& images, TImagingState& state) {
  TMemoryStream st;
  // A failed save fails the test, yet whatever was written is still returned.
  EXPECT_TRUE(SaveMultiImageToStream("png", st, images, state));
  return st.Data();
}

// A temporary file removed when the holder goes out of scope.
class TTempFile {
 public:
  explicit TTempFile(const std::vector<uint8_t>& data, const char* suffix = ".png") {
    // mkstemp writes the unique name into this array, so it can't be a string constant.
    char tmpl[] = "/tmp/pakmill_png_XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    FBase = tmpl;
    FPath = FBase + suffix;
    // mkstemp puts its random part at the end, so the suffix is added by renaming. The file it
    // created moves along, and only FPath is left to remove.
    std::rename(FBase.c_str(), FPath.c_str());
    std::ofstream(FPath, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
  }
  ~TTempFile() { std::remove(FPath.c_str()); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FBase, FPath;
};

// Captures standard output alone, unless the command itself redirects its errors. `status`
// receives the wait status from pclose, where 0 means success, or -1 when the command could not be
// started.
inline std::string RunCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  // The output is read to its end before pclose; a child facing a full pipe would otherwise never
  // finish.
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

struct TPillowFrame {
  int Width = 0, Height = 0;
  double Duration = -1;
  std::string Mode;
  std::vector<uint8_t> Rgba;     // convert("RGBA") bytes
  std::vector<int32_t> Gray32;   // convert("I") values, for 16-bit grey
};
struct TPillowResult {
  bool Ok = false;
  int Loop = -1;
  int Frames = 0;
  std::vector<TPillowFrame> Frame;
};

inline std::vector<uint8_t> Unhex(const std::string& s) {
  // Two digits make one byte, so "ff00" gives 255 and 0; an odd last digit is dropped.
  std::vector<uint8_t> v(s.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return v;
}

// Decodes a PNG/APNG with Pillow: every frame as RGBA (and as 32-bit integers for modes I*),
// with the frame durations and the loop count Pillow reports.
inline TPillowResult DecodeWithPillow(const std::vector<uint8_t>& png) {
  static const char kScript[] =
      "import sys\n"
      "from PIL import Image, ImageSequence\n"
      "im = Image.open(sys.argv[1])\n"
      "print('loop', im.info.get('loop', -1))\n"
      "print('frames', getattr(im, 'n_frames', 1))\n"
      "for f in ImageSequence.Iterator(im):\n"
      "    f.load()\n"
      "    print('frame', f.size[0], f.size[1], f.info.get('duration', -1), f.mode)\n"
      "    print(f.convert('RGBA').tobytes().hex())\n"
      "    print(f.convert('I').tobytes().hex() if f.mode.startswith('I') else '-')\n";
  // The - 1 leaves out the string's terminating zero byte, which does not belong in the script.
  // Both temporary files live until the function returns, so they are there while Python runs.
  TTempFile script(std::vector<uint8_t>(kScript, kScript + sizeof kScript - 1), ".py");
  TTempFile file(png);
  int status = 0;
  const std::string out = RunCapture("/usr/bin/python3 " + script.Path() + " " + file.Path(), &status);
  TPillowResult r;
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    if (word == "loop") {
      in >> r.Loop;
    } else if (word == "frames") {
      in >> r.Frames;
    } else if (word == "frame") {
      TPillowFrame f;
      // Neither hex dump contains a space, so each is read as one word. The script prints "-" when
      // there are no integers, which keeps six words after each "frame".
      std::string hex, ints;
      in >> f.Width >> f.Height >> f.Duration >> f.Mode >> hex >> ints;
      f.Rgba = Unhex(hex);
      if (ints != "-") {
        const auto b = Unhex(ints);
        f.Gray32.resize(b.size() / 4);
        // The bytes are 32-bit integers in the machine's own order, so they are copied as they
        // are.
        std::memcpy(f.Gray32.data(), b.data(), f.Gray32.size() * 4);
      }
      r.Frame.push_back(std::move(f));
    }
  }
  // A script that fails halfway may leave complete frames behind, so the exit status counts as
  // well.
  r.Ok = status == 0 && !r.Frame.empty();
  return r;
}

inline int Pngcheck(const std::vector<uint8_t>& png, std::string* output) {
  TTempFile file(png);
  int status = 0;
  *output = RunCapture("pngcheck -q " + file.Path() + " 2>&1", &status);
  return status;
}


// A chunk with its length and CRC, for hand-made files.
inline std::vector<uint8_t> MakeChunk(const std::string& type, const std::vector<uint8_t>& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  // Starts with 8 bytes for length and type plus the data; the CRC is appended at the end. An
  // empty chunk such as IEND comes to 12 bytes.
  std::vector<uint8_t> c(8 + size_t{n});
  c[0] = static_cast<uint8_t>(n >> 24);
  c[1] = static_cast<uint8_t>(n >> 16);
  c[2] = static_cast<uint8_t>(n >> 8);
  c[3] = static_cast<uint8_t>(n);
  // Copies exactly 4 characters, so `type` must have at least that many.
  std::memcpy(&c[4], type.data(), 4);
  if (n) std::memcpy(&c[8], data.data(), n);
  // Computed after type and data are in place, over n + 4 bytes, the same range ParseChunks
  // checks.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, &c[4], n + 4));
  for (int i = 3; i >= 0; --i) c.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return c;
}

inline std::vector<uint8_t> Ihdr(uint32_t w, uint32_t h, int depth, int colorType, int interlace = 0) {
  // Width and height are big-endian; the two zeros are the compression and filter methods. Values
  // are not checked, so a test can build a header with invalid ones.
  std::vector<uint8_t> d = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                            static_cast<uint8_t>(w),       static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                            static_cast<uint8_t>(h >> 8),  static_cast<uint8_t>(h),       static_cast<uint8_t>(depth),
                            static_cast<uint8_t>(colorType), 0, 0, static_cast<uint8_t>(interlace)};
  return MakeChunk("IHDR", d);
}

inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  // `n` goes into compress() as the room available and comes back as the length used. The result
  // is a zlib stream with header and checksum, as IDAT requires and Inflate reads.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  // The PNG signature is put in front, so the parts are chunks alone, for example Ihdr(...), an
  // IDAT and an IEND from MakeChunk.
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace pakmill::testpng
