// Helpers for the PNG tests: a chunk parser with CRC check, zlib inflate, scanline filter bytes,
// an independent decoder (Pillow through /usr/bin/python3) with its output parsed, and builders of
// hand-made files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "shared/stream.h"

namespace pakmill::testpng {

// Data leaves out length, type and CRC, so a chunk takes Data.size() + 12 bytes in the file.
struct TChunk {
  std::string Type;
  std::vector<uint8_t> Data;
};

// Each byte is widened before the shift, because a first byte of 0x80 or more shifted by 24 would
// not fit an int. The bytes 00 00 01 02 give 258.
inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Chunks of a PNG file; fails the test on a bad signature, a short chunk or a wrong CRC.
inline std::vector<TChunk> ParseChunks(const std::vector<uint8_t>& png) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<TChunk> chunks;
  EXPECT_GE(png.size(), 8u);
  if (png.size() < 8 || std::memcmp(png.data(), kSig, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return chunks;
  }
  size_t pos = 8;
  while (pos < png.size()) {
    // Length, type and CRC alone take 12 bytes, so fewer cannot be a chunk. This check also keeps
    // the subtraction below from wrapping.
    if (png.size() - pos < 12) {
      ADD_FAILURE() << "truncated chunk at " << pos;
      break;
    }
    const uint32_t len = BE32(&png[pos]);
    // Compares with what is left instead of adding to pos, so a huge length cannot overflow.
    if (png.size() - pos - 12 < len) {
      ADD_FAILURE() << "chunk longer than the file at " << pos;
      break;
    }
    TChunk c;
    c.Type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    c.Data.assign(png.begin() + static_cast<long>(pos + 8), png.begin() + static_cast<long>(pos + 8 + len));
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[pos + 4], len + 4));
    // A wrong CRC is recorded but parsing goes on, since the length still leads to the next chunk.
    EXPECT_EQ(crc, BE32(&png[pos + 8 + len])) << "CRC of " << c.Type;
    chunks.push_back(std::move(c));
    pos += 12 + len;
  }
  return chunks;
}

// Keeps file order and repeats, so a test can check the sequence of chunks as well as their
// presence.
inline std::vector<std::string> ChunkTypes(const std::vector<TChunk>& chunks) {
  std::vector<std::string> t;
  for (const auto& c : chunks) t.push_back(c.Type);
  return t;
}

// Gives back whatever could be decoded, even when the stream is bad, and marks the test as failed
// in that case. If zlib cannot be set up the result is empty.
inline std::vector<uint8_t> Inflate(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  uint8_t buf[65536];
  int rc;
  // Each round empties the buffer, so the output may be of any length. A cut stream ends the loop
  // with Z_BUF_ERROR once no progress is possible, and the check below reports it.
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "zlib stream not complete";
  inflateEnd(&z);
  return out;
}

// Filter type byte of each of `rows` scanlines of `rowBytes` bytes in the inflated data.
inline std::vector<int> FilterTypes(const std::vector<uint8_t>& raw, size_t rowBytes, size_t rows) {
  std::vector<int> types;
  EXPECT_EQ(raw.size(), (rowBytes + 1) * rows);
  // Each scanline has its filter byte in front, so with rowBytes = 3 the types are at 0, 4 and 8.
  // The second condition stops at the last complete row when the data is short.
  for (size_t r = 0; r < rows && (r + 1) * (rowBytes + 1) <= raw.size(); ++r) types.push_back(raw[r * (rowBytes + 1)]);
  return types;
}

// The state supplies the options and metadata for saving, so set them before the call.
inline std::vector<uint8_t> Save(const std::vector<TImageData>& images, TImagingState& state) {
  TMemoryStream st;
  EXPECT_TRUE(SaveMultiImageToStream("png", st, images, state));
  return st.Data();
}

// A temporary file removed when the holder goes out of scope.
class TTempFile {
 public:
  explicit TTempFile(const std::vector<uint8_t>& data, const char* suffix = ".png") {
    // Must be a writable array, because mkstemp puts the generated name in place of the X
    // characters.
    char tmpl[] = "/tmp/pakmill_png_XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    FBase = tmpl;
    FPath = FBase + suffix;
    // mkstemp can only end a name in its random part, so the suffix is added by renaming the file
    // it created.
    std::rename(FBase.c_str(), FPath.c_str());
    // The stream is a temporary and closes at the end of this statement, so the data is in the
    // file before another process opens it.
    std::ofstream(FPath, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
  }
  ~TTempFile() { std::remove(FPath.c_str()); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FBase, FPath;
};

// Runs the command through the shell and collects its standard output, zero bytes included. The
// status is -1 if it cannot be started, otherwise the wait status of pclose, in which exit code 1
// shows as 256. Compare it with 0 only.
inline std::string RunCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

inline bool HavePillow() {
  // The static runs the probe once per process, and later calls reuse the answer.
  static const bool ok = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  return ok;
}
inline bool HavePngcheck() {
  // The semicolon makes the status that of the last command, so only finding the program counts
  // and not what it returns for -h.
  static const bool ok = std::system("pngcheck -h >/dev/null 2>&1; command -v pngcheck >/dev/null 2>&1") == 0;
  return ok;
}

struct TPillowFrame {
  int Width = 0, Height = 0;
  double Duration = -1;
  std::string Mode;
  std::vector<uint8_t> Rgba;     // convert("RGBA") bytes
  std::vector<int32_t> Gray32;   // convert("I") values, for 16-bit grey
};
// Frames is the count Pillow announces, while Frame holds what was really decoded and printed.
// Loop stays -1 if the file names no loop count.
struct TPillowResult {
  bool Ok = false;
  int Loop = -1;
  int Frames = 0;
  std::vector<TPillowFrame> Frame;
};

// Two digits make one byte, so 0aff gives 10 and 255. An odd last digit is dropped, and std::stoi
// throws on text that is not hex.
inline std::vector<uint8_t> Unhex(const std::string& s) {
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
  // The - 1 leaves out the terminating zero, which does not belong in the script. Both temporary
  // files live until the function returns, so they exist while Python runs.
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
      std::string hex, ints;
      in >> f.Width >> f.Height >> f.Duration >> f.Mode >> hex >> ints;
      f.Rgba = Unhex(hex);
      // The script prints a dash where there are no integers, so each frame has the same number of
      // words and the parser stays in step.
      if (ints != "-") {
        const auto b = Unhex(ints);
        f.Gray32.resize(b.size() / 4);
        std::memcpy(f.Gray32.data(), b.data(), f.Gray32.size() * 4);
      }
      r.Frame.push_back(std::move(f));
    }
  }
  // A script that breaks off midway may have printed some frames already. They are kept, but Ok is
  // false.
  r.Ok = status == 0 && !r.Frame.empty();
  return r;
}

// Returns 0 when pngcheck is content. Its error output is merged into the text, so the caller can
// show the reason.
inline int Pngcheck(const std::vector<uint8_t>& png, std::string* output) {
  TTempFile file(png);
  int status = 0;
  *output = RunCapture("pngcheck -q " + file.Path() + " 2>&1", &status);
  return status;
}

}  // namespace pakmill::testpng

namespace pakmill::testpng {

// A chunk with its length and CRC, for hand-made files.
inline std::vector<uint8_t> MakeChunk(const std::string& type, const std::vector<uint8_t>& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  // Room for length and type is made first and the CRC is appended at the end, so an empty IEND
  // comes to 12 bytes.
  std::vector<uint8_t> c(8 + size_t{n});
  c[0] = static_cast<uint8_t>(n >> 24);
  c[1] = static_cast<uint8_t>(n >> 16);
  c[2] = static_cast<uint8_t>(n >> 8);
  c[3] = static_cast<uint8_t>(n);
  std::memcpy(&c[4], type.data(), 4);
  // With no data c has 8 bytes and c[8] would lie outside it.
  if (n) std::memcpy(&c[8], data.data(), n);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, &c[4], n + 4));
  for (int i = 3; i >= 0; --i) c.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return c;
}

// Checks nothing, so tests can ask for a zero width or a depth the format forbids. The two fixed
// zeros are the compression and filter methods.
inline std::vector<uint8_t> Ihdr(uint32_t w, uint32_t h, int depth, int colorType, int interlace = 0) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                            static_cast<uint8_t>(w),       static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                            static_cast<uint8_t>(h >> 8),  static_cast<uint8_t>(h),       static_cast<uint8_t>(depth),
                            static_cast<uint8_t>(colorType), 0, 0, static_cast<uint8_t>(interlace)};
  return MakeChunk("IHDR", d);
}

inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  // n goes in as the capacity and comes back as the size used. compressBound covers the worst
  // case, so the buffer is large enough, and the resize cuts the unused tail.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(n);
  return out;
}

// Puts the PNG signature in front and keeps the parts in the order given, so files with misplaced
// chunks can be built.
inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace pakmill::testpng
