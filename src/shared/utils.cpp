/*
 * Converts text between Windows-1251 and UTF-8, folds Windows-1251 case, and moves little-endian
 * integers through a TStream. Case folding reads two 256-entry tables built once from ranges and
 * pairs, while both directions of text conversion share uni2wint: encoding indexes it by byte,
 * decoding searches it by code point. Utf8WellFormed is the gate in front of decoding, so
 * Utf8To1251, Utf8CodePoints and Utf8Matches1251 run it before they trust a lead byte's length.
 * RestoreUnicode builds on the resulting one-byte-per-character match between the two forms. The
 * stream helpers all go through WriteIntegerLE and ReadIntegerLE, which leave short transfers to
 * the stream's exceptions.
 */
#include "shared/utils.h"

#include "shared/errors.h"

namespace pakmill {

namespace {
struct TCasePair {
  unsigned char lo, up;
};
// Pairs whose distance is not 32 (0xA2/0xA1 differ by 1, 0xB8/0xA8 by 16), so the range loops
// below cannot produce them.
constexpr TCasePair kExtraPairs[] = {{0xA2, 0xA1}, {0xB3, 0xB2}, {0xB8, 0xA8}, {0xBA, 0xAA}, {0xBF, 0xAF}};

struct TCaseTables {
  std::array<unsigned char, 256> up{}, lo{};
  constexpr TCaseTables() {
    // Identity comes first: a byte that no later step overwrites maps to itself in both tables.
    for (int i = 0; i < 256; ++i) up[i] = lo[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) {
      up[c] = static_cast<unsigned char>(c - 32);
      lo[c - 32] = static_cast<unsigned char>(c);
    }
    // The same distance of 32 holds here, e.g. 0xFF pairs with 0xDF. Both directions are set
    // together so that the tables stay inverse for each pair.
    for (int c = 0xE0; c <= 0xFF; ++c) {
      up[c] = static_cast<unsigned char>(c - 32);
      lo[c - 32] = static_cast<unsigned char>(c);
    }
    for (const auto& p : kExtraPairs) {
      up[p.lo] = p.up;
      lo[p.up] = p.lo;
    }
  }
};
constexpr TCaseTables kCase;
}  // namespace

unsigned char UpCase1251(unsigned char c) { return kCase.up[c]; }
unsigned char LoCase1251(unsigned char c) { return kCase.lo[c]; }

// Folds both sides to upper case byte by byte, without building copies. Bytes without a partner
// must match exactly, and a zero byte is compared like the others.
bool StrEquCI1251(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (kCase.up[static_cast<unsigned char>(a[i])] != kCase.up[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

std::string UpCaseStr1251(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(kCase.up[static_cast<unsigned char>(c)]);
  return r;
}

std::string LoCaseStr1251(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(kCase.lo[static_cast<unsigned char>(c)]);
  return r;
}

// The order carries the meaning: the index is the byte minus 0x80, so entry 64, 0x0410, belongs to
// byte 0xC0. Moving an entry changes both conversion directions.
const std::array<uint16_t, 128> uni2wint = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x003F, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// Judges the lead byte alone. Continuation bytes 0x80-0xBF, 0xFE, 0xFF and values above 0xFF give
// -1, so callers must test the result before using it as a length or index.
int Utf8CodeLen(uint16_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xF8 && b <= 0xFB) return 5;
  if (b >= 0xFC && b <= 0xFD) return 6;
  return -1;
}

namespace {
// Strips the length marker from a lead byte: 0xD0 with length 2 leaves 0x10. `len` must be 1 to 6,
// since it indexes the mask table unchecked.
uint32_t LeadPayload(unsigned char b, int len) {
  static constexpr unsigned char kMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  return b & kMask[len];
}
bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

bool Utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const int n = Utf8CodeLen(static_cast<unsigned char>(s[i]));
    if (n < 0) return false;
    // Checked before the inner loop, which would otherwise read past the end of a truncated
    // sequence.
    if (i + static_cast<size_t>(n) > s.size()) return false;
    for (int k = 1; k < n; ++k) {
      if (!IsCont(static_cast<unsigned char>(s[i + k]))) return false;
    }
    i += static_cast<size_t>(n);
  }
  return true;
}

bool Utf8WellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const int n = Utf8CodeLen(b);
    // Rejects -1 before the cast to size_t could turn it into a huge number; the five- and
    // six-byte forms end here too.
    if (n < 2 || n > 4 || i + static_cast<size_t>(n) > s.size()) return false;
    uint32_t cp = LeadPayload(b, n);
    for (int k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if (!IsCont(c)) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kShortest[n] is the smallest code point that needs n bytes. E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused as an overlong form.
    if (cp < kShortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

bool Utf8Matches1251(std::string_view utf8, std::string_view name1251) {
  // Needed first because Utf8To1251 hands malformed text back unchanged, and that could equal
  // `name1251` byte for byte.
  if (!Utf8WellFormed(utf8)) return false;
  const std::string mapped = Utf8To1251(utf8);
  if (mapped.size() != name1251.size()) return false;
  for (size_t i = 0; i < mapped.size(); ++i) {
    const char want = static_cast<unsigned char>(name1251[i]) == 0x98 ? '?' : name1251[i];
    if (mapped[i] != want) return false;
  }
  return true;
}

// D0 90 gives 0x10, then (0x10 << 6) | 0x10 = 0x410, found at entry 64 and returned as 0xC0. A
// position outside the text yields "?" without advancing, so a loop must test `pos` itself;
// otherwise at least one byte is consumed.
unsigned char DecodeUtf8Char(std::string_view s, int32_t& pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= s.size()) return '?';
  const auto b = static_cast<unsigned char>(s[pos]);
  ++pos;
  if (b < 0x80) return b;
  const int n = Utf8CodeLen(b);
  if (n < 2) return '?';
  uint32_t value = LeadPayload(b, n);
  // Takes the whole run of continuation bytes rather than counting to n. In well-formed text the
  // two agree, because the next character never starts with a continuation byte.
  while (static_cast<size_t>(pos) < s.size() && IsCont(static_cast<unsigned char>(s[pos]))) {
    // Wrapping keeps the shift defined on runs of stray continuation bytes; such values match nothing.
    value = (value << 6) | (static_cast<unsigned char>(s[pos]) & 0x3F);
    ++pos;
  }
  for (size_t i = 0; i < uni2wint.size(); ++i) {
    if (uni2wint[i] == value) return static_cast<unsigned char>(0x80 + i);
  }
  return '?';
}

std::string Utf8To1251(std::string_view s) {
  if (!Utf8WellFormed(s)) return std::string(s);
  // Pure ASCII is identical in both encodings, so it is copied without decoding.
  bool high = false;
  for (char c : s) high |= static_cast<unsigned char>(c) >= 0x80;
  if (!high) return std::string(s);
  std::string r;
  r.reserve(s.size());
  int32_t pos = 0;
  while (static_cast<size_t>(pos) < s.size()) r.push_back(static_cast<char>(DecodeUtf8Char(s, pos)));
  return r;
}

// U+0410 becomes 0xC0 | 0x10 and 0x80 | 0x10, that is D0 90. The range is not checked here, and
// surrogates would be encoded as three bytes, so callers filter them.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
uint32_t Cp1251CodePoint(unsigned char b) { return b < 0x80 ? b : uni2wint[b - 0x80]; }
}  // namespace

std::string Cp1251ToUtf8(std::string_view s) {
  std::string r;
  r.reserve(s.size() * 2);
  for (char ch : s) AppendUtf8(r, Cp1251CodePoint(static_cast<unsigned char>(ch)));
  while (!r.empty() && r.back() == '\0') r.pop_back();
  return r;
}

// Skips the bounds and continuation checks in its loop because Utf8WellFormed has already made
// them. An empty result can mean empty input as well as malformed input.
std::vector<uint32_t> Utf8CodePoints(std::string_view s) {
  std::vector<uint32_t> r;
  if (!Utf8WellFormed(s)) return r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = Utf8CodeLen(b);
    uint32_t cp = LeadPayload(b, n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    r.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return r;
}

std::string RestoreUnicode(std::string_view name, std::string_view original1251, std::string_view originalUtf8) {
  const std::vector<uint32_t> original = Utf8CodePoints(originalUtf8);
  // Positions can only be paired when both originals have the same number of characters; malformed
  // UTF-8 yields no code points and so also falls back for a non-empty original.
  if (original.size() != original1251.size()) return Cp1251ToUtf8(name);
  std::string r;
  r.reserve(name.size() * 2);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    // Starts from the name's own character. With original "?.txt" and name "?.TXT", only index 0
    // is taken from the original, while the changed letters stay; a "?" that was already in the
    // original UTF-8 also stays.
    uint32_t cp = Cp1251CodePoint(b);
    // Five- and six-byte sequences and surrogates are no characters; they stay "?".
    const bool lost = b == '?' && i < original.size() && original1251[i] == '?' && original[i] != '?';
    if (lost && original[i] < 0x110000 && (original[i] < 0xD800 || original[i] > 0xDFFF)) cp = original[i];
    AppendUtf8(r, cp);
  }
  while (!r.empty() && r.back() == '\0') r.pop_back();
  return r;
}

// `value` must point to an unsigned integer of exactly `size` bytes. Sizes other than 1, 2, 4 and
// 8 throw before anything is written.
void WriteIntegerLE(TStream& st, const void* value, int size) {
  // Values are passed by address; assemble little-endian bytes independently of the host order.
  uint8_t bytes[8];
  uint64_t v = 0;
  switch (size) {
    case 1: v = *static_cast<const uint8_t*>(value); break;
    case 2: v = *static_cast<const uint16_t*>(value); break;
    case 4: v = *static_cast<const uint32_t*>(value); break;
    case 8: v = *static_cast<const uint64_t*>(value); break;
    default: throw EStreamError(kMsgStreamWrite);
  }
  // Lowest byte first: 0x1234 with size 2 is written as 34 12.
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  st.WriteBuffer(bytes, size);
}

void ReadIntegerLE(TStream& st, void* value, int size) {
  uint8_t bytes[8];
  // Must precede the read, as `bytes` holds only eight.
  if (size < 1 || size > 8) throw EStreamError(kMsgStreamRead);
  st.ReadBuffer(bytes, size);
  uint64_t v = 0;
  // Widening before the shift matters: from the fifth byte on, the shift is 32 or more, too far
  // for an int.
  for (int i = 0; i < size; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  switch (size) {
    case 1: *static_cast<uint8_t*>(value) = static_cast<uint8_t>(v); break;
    case 2: *static_cast<uint16_t*>(value) = static_cast<uint16_t>(v); break;
    case 4: *static_cast<uint32_t*>(value) = static_cast<uint32_t>(v); break;
    case 8: *static_cast<uint64_t*>(value) = v; break;
    default: break;
  }
}

// The argument's type picks the width on disk, two bytes here and four in the overload below, so
// changing a variable's type changes the written format.
void WriteInt(TStream& st, uint16_t v) { WriteIntegerLE(st, &v, 2); }
void WriteInt(TStream& st, uint32_t v) { WriteIntegerLE(st, &v, 4); }
// `v` needs no initial value: a short read throws before it could be returned.
uint8_t ReadByte(TStream& st) {
  uint8_t v;
  ReadIntegerLE(st, &v, 1);
  return v;
}
uint16_t ReadWord(TStream& st) {
  uint16_t v;
  ReadIntegerLE(st, &v, 2);
  return v;
}
uint32_t ReadLongWord(TStream& st) {
  uint32_t v;
  ReadIntegerLE(st, &v, 4);
  return v;
}

}  // namespace pakmill
