// Recognition tests, one per format. Each is a pure function over a memory block, safe on any
// size: it reads nothing beyond the block and answers false for a block too short to hold the
// signature or header it checks.
//
// Formats with a published signature are recognised by it, backed by a cheap sanity check of
// the header fields right after it where the signature alone is weak (BMP's two letters, the
// two-byte PNM magics, which plain text starts with easily). Targa and PCX have no signature and
// are accepted on the plausibility of their headers; those two tests are written to turn away
// text and random binary data while accepting what real writers produce.
#include <cstring>
#include <vector>
#include <string_view>

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

uint16_t Le16(TBytes d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
uint32_t Le32(TBytes d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}
uint16_t Be16(TBytes d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }
uint32_t Be32(TBytes d, size_t at) {
  return (static_cast<uint32_t>(d[at]) << 24) | (static_cast<uint32_t>(d[at + 1]) << 16) |
         (static_cast<uint32_t>(d[at + 2]) << 8) | static_cast<uint32_t>(d[at + 3]);
}

bool StartsWith(TBytes d, std::string_view sig) {
  return d.size() >= sig.size() && std::memcmp(d.data(), sig.data(), sig.size()) == 0;
}

// The whitespace of the netpbm formats.
bool IsPnmSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Where the first byte from `i` on that is neither netpbm whitespace nor in a "#" comment line
// is; d.size() when there is none. `inComment` carries a comment line from one piece of the data
// to the next.
size_t SkipPnmSpace(TBytes d, size_t i, bool& inComment) {
  while (i < d.size()) {
    const uint8_t c = d[i];
    if (inComment) {
      if (c == '\n' || c == '\r') {
        inComment = false;  // the line end itself is whitespace
      } else {
        ++i;
      }
    } else if (IsPnmSpace(c)) {
      ++i;
    } else if (c == '#') {
      inComment = true;
      ++i;
    } else {
      break;
    }
  }
  return i;
}

size_t SkipPnmSpace(TBytes d, size_t i) {
  bool inComment = false;
  return SkipPnmSpace(d, i, inComment);
}

// After a two-byte netpbm magic: at least one whitespace byte, then any whitespace and "#"
// comment lines, then the first digit of the width. This keeps texts such as "P1 is ..." out.
bool PnmHeaderFollows(TBytes d) {
  if (d.size() <= 2 || !IsPnmSpace(d[2])) return false;
  const size_t i = SkipPnmSpace(d, 2);
  return i < d.size() && IsDigit(d[i]);
}

// "P" followed by `a` or `b` (the plain and the raw magic), then a netpbm header.
bool TestPnmMagic(TBytes d, char a, char b) {
  return d.size() >= 3 && d[0] == 'P' && (d[1] == a || d[1] == b) && PnmHeaderFollows(d);
}

}  // namespace

bool TestBmp(TBytes d) {
  // File header (14 bytes), then the info header, whose first field is its own size. The sizes
  // are those of the published header versions: core (12), info (40), the two Adobe extensions
  // (52, 56), OS/2 2.x (64), v4 (108) and v5 (124).
  if (d.size() < 26 || d[0] != 'B' || d[1] != 'M') return false;
  const uint32_t fileSize = Le32(d, 2);
  const uint32_t dataOffset = Le32(d, 10);
  const uint32_t infoSize = Le32(d, 14);
  switch (infoSize) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return false;
  }
  // Many writers leave the file size 0; when present it cannot be smaller than the headers.
  if (fileSize != 0 && fileSize < 14 + infoSize) return false;
  if (dataOffset < 14 + infoSize) return false;
  uint16_t planes, bpp;
  if (infoSize == 12) {
    if (Le16(d, 18) == 0 || Le16(d, 20) == 0) return false;
    planes = Le16(d, 22);
    bpp = Le16(d, 24);
  } else {
    if (d.size() < 30) return false;
    const auto width = static_cast<int32_t>(Le32(d, 18));
    const auto height = static_cast<int32_t>(Le32(d, 22));  // negative: stored top-down
    if (width <= 0 || height == 0) return false;
    planes = Le16(d, 26);
    bpp = Le16(d, 28);
  }
  if (planes != 1) return false;
  switch (bpp) {
    case 0:  // JPEG or PNG compressed (v4/v5 headers)
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
  }
}

bool TestJpeg(TBytes d) {
  // SOI, then a marker: 0xFF (any number of fill bytes), then a marker code. Standalone
  // markers (RSTn, SOI, EOI) cannot follow the start of image.
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[2] != 0xFF) return false;
  size_t i = 3;
  while (i < d.size() && d[i] == 0xFF) ++i;
  if (i >= d.size()) return false;
  const uint8_t code = d[i];
  return code >= 0xC0 && code != 0xFF && !(code >= 0xD0 && code <= 0xD9);
}

bool TestPng(TBytes d) { return StartsWith(d, "\x89PNG\r\n\x1A\n"); }

bool TestGif(TBytes d) { return StartsWith(d, "GIF87a") || StartsWith(d, "GIF89a"); }

bool TestTga(TBytes d) {
  // The 18-byte header: id length, colour-map type, image type, colour-map first index (2),
  // length (2) and entry size, x and y origin (2 each), width and height (2 each), pixel depth,
  // descriptor.
  if (d.size() < 18) return false;
  const uint8_t mapType = d[1];
  const uint8_t imageType = d[2];
  const uint16_t mapLength = Le16(d, 5);
  const uint8_t mapEntrySize = d[7];
  const uint16_t width = Le16(d, 12);
  const uint16_t height = Le16(d, 14);
  const uint8_t depth = d[16];

  switch (imageType) {
    case 0: case 1: case 2: case 3: case 9: case 10: case 11: break;
    default: return false;
  }
  // 15 is accepted beside 0, 16, 24 and 32: it is the published size of an X1R5G5B5 entry, and
  // writers of 15-bit palettes store it so.
  switch (mapEntrySize) {
    case 0: case 15: case 16: case 24: case 32: break;
    default: return false;
  }
  switch (depth) {
    case 1: case 8: case 15: case 16: case 24: case 32: break;
    default: return false;
  }
  if (mapType > 1) return false;
  const bool colourMapped = imageType == 1 || imageType == 9;
  if (colourMapped && mapType != 1) return false;
  if (mapType == 1 && (mapLength == 0 || mapEntrySize == 0)) return false;
  return width != 0 && height != 0;
}

bool TestPbm(TBytes d) { return TestPnmMagic(d, '1', '4'); }
bool TestPgm(TBytes d) { return TestPnmMagic(d, '2', '5'); }
bool TestPpm(TBytes d) { return TestPnmMagic(d, '3', '6'); }

bool TestPam(TBytes d) {
  // "P7", whitespace, then the header's first token, which is a keyword in capitals (WIDTH,
  // HEIGHT, DEPTH, MAXVAL, TUPLTYPE, ENDHDR) or a comment.
  if (d.size() < 4 || d[0] != 'P' || d[1] != '7' || !IsPnmSpace(d[2])) return false;
  const size_t i = SkipPnmSpace(d, 3);
  return i < d.size() && d[i] >= 'A' && d[i] <= 'Z';
}

bool TestPfm(TBytes d) {
  // "PF" (colour) or "Pf" (grey), whitespace, then the width.
  return d.size() >= 3 && d[0] == 'P' && (d[1] == 'F' || d[1] == 'f') && PnmHeaderFollows(d);
}

bool TestPsd(TBytes d) {
  // Signature, then the big-endian version: 1 for PSD (2 would be the large-document format).
  return d.size() >= 6 && Be32(d, 0) == 0x38425053u /* 8BPS */ && Be16(d, 4) == 1;
}

bool TestPcx(TBytes d) {
  // The 128-byte header: manufacturer 10; version 0 (2.5), 2, 3, 4 or 5 (3.0 and later);
  // encoding 0 (none) or 1 (RLE); bits per pixel and plane 1, 2, 4 or 8; 1 to 4 planes; and a
  // window (xmin, ymin, xmax, ymax) that is not inside out.
  if (d.size() < 128 || d[0] != 10) return false;
  switch (d[1]) {
    case 0: case 2: case 3: case 4: case 5: break;
    default: return false;
  }
  if (d[2] > 1) return false;
  switch (d[3]) {
    case 1: case 2: case 4: case 8: break;
    default: return false;
  }
  if (d[65] < 1 || d[65] > 4) return false;
  return Le16(d, 4) <= Le16(d, 8) && Le16(d, 6) <= Le16(d, 10);
}

bool TestXpm(TBytes d) { return StartsWith(d, "/* XPM */"); }

bool TestDds(TBytes d) { return d.size() >= 8 && StartsWith(d, "DDS ") && Le32(d, 4) == 124; }

bool TestHdr(TBytes d) { return StartsWith(d, "#?RADIANCE") || StartsWith(d, "#?RGBE"); }


// A test above reads a fixed header, except where it skips a run of bytes of any length: JPEG's
// fill bytes after the start of image, the netpbm whitespace and comments after the magic. Its
// answer then rests on the first byte after the run, which may lie beyond the bytes held.
bool TestLongData(TTestFn test, TBytes head, TStream& rest) {
  struct TRunTest {
    TTestFn test;
    std::string_view magic;  // the first bytes, before the run; "?" stands for either of `second`
    std::string_view second;
    size_t runStart;
    bool (*accept)(uint8_t first);  // the byte after the run
  };
  const auto digit = [](uint8_t c) { return IsDigit(c); };
  const auto capital = [](uint8_t c) { return c >= 'A' && c <= 'Z'; };
  const auto marker = [](uint8_t c) { return c >= 0xC0 && c != 0xFF && !(c >= 0xD0 && c <= 0xD9); };
  const TRunTest runs[] = {
      {TestJpeg, "\xFF\xD8\xFF", "", 3, marker},
      {TestPbm, "P?", "14", 2, digit},
      {TestPgm, "P?", "25", 2, digit},
      {TestPpm, "P?", "36", 2, digit},
      {TestPam, "P?", "7", 3, capital},
      {TestPfm, "P?", "Ff", 2, digit},
  };
  for (const TRunTest& r : runs) {
    if (r.test != test) continue;
    if (head.size() <= r.runStart) return test(head);
    for (size_t i = 0; i < r.magic.size(); ++i) {
      const bool ok = r.magic[i] == '?' ? r.second.find(static_cast<char>(head[i])) != std::string_view::npos
                                        : head[i] == static_cast<uint8_t>(r.magic[i]);
      if (!ok) return false;
    }
    const bool jpeg = test == TestJpeg;
    // netpbm: at least one whitespace byte right after the magic.
    if (!jpeg && !IsPnmSpace(head[2])) return false;
    bool inComment = false;
    const auto skip = [&](TBytes d, size_t i) {
      if (!jpeg) return SkipPnmSpace(d, i, inComment);
      while (i < d.size() && d[i] == 0xFF) ++i;
      return i;
    };
    if (const size_t i = skip(head, r.runStart); i < head.size()) return r.accept(head[i]);
    // The run reaches the end of what is held: read on, a piece at a time.
    std::vector<uint8_t> piece(size_t{64} << 10);
    for (;;) {
      const int64_t n = rest.Read(piece.data(), static_cast<int64_t>(piece.size()));
      if (n <= 0) return false;
      const TBytes d(piece.data(), static_cast<size_t>(n));
      if (const size_t i = skip(d, 0); i < d.size()) return r.accept(d[i]);
    }
  }
  return test(head);
}

}  // namespace pakmill::imaging
