// Text and binary helpers shared by every unit: the Windows-1251 case rules, UTF-8 to
// Windows-1251 conversion, the Windows-1251 to Unicode table, little-endian integer I/O on a
// Stream, and short strings. Plain functions without state.
//
// Thread safety: the text helpers are pure and safe on any thread; the stream helpers use the
// stream they are given, which belongs to one thread at a time (stream.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/stream.h"

namespace pakmill {

// ---- Windows-1251 case rules ----
// Partners: a-z/A-Z, 0xE0-0xFF/0xC0-0xDF and the pairs 0xA2/0xA1, 0xB3/0xB2, 0xB8/0xA8,
// 0xBA/0xAA, 0xBF/0xAF (lower case first). Every other byte has no partner.
unsigned char UpCase1251(unsigned char c);
unsigned char LoCase1251(unsigned char c);
bool StrEquCI1251(std::string_view a, std::string_view b);
std::string UpCaseStr1251(std::string_view s);
std::string LoCaseStr1251(std::string_view s);

// ---- Short strings ----
inline constexpr size_t kShortStrMax = 255;
inline std::string ShortStr(std::string_view s) { return std::string(s.substr(0, kShortStrMax)); }

// ---- Windows-1251 and Unicode ----
// Code points of the bytes 0x80..0xFF (entry 0 is byte 0x80); the unassigned 0x98 holds U+003F.
extern const std::array<uint16_t, 128> uni2wint;

int Utf8CodeLen(uint16_t leadByte);  // 1..6, or -1 for a byte that cannot begin a sequence
bool Utf8Valid(std::string_view s);  // structural check only
// True when `s` is UTF-8 as Unicode defines it: every character in its shortest form, no
// surrogate halves, nothing past U+10FFFF. Names are read as UTF-8 only when this holds: the
// looser forms let other byte sequences stand for ASCII ("C0 AF" for "/", "C0 80" for NUL), so
// a name checked byte by byte would mean something else once decoded.
bool Utf8WellFormed(std::string_view s);
// True when `utf8` is well-formed and, mapped to Windows-1251 with "?" for each character the
// code page has not, gives `name1251`, where the unassigned byte 0x98 counts as "?" (its UTF-8
// form is "?"): the two forms of one ZIP entry name then say the same.
bool Utf8Matches1251(std::string_view utf8, std::string_view name1251);
// One Windows-1251 byte for the sequence at `pos` (0-based here); advances pos.
unsigned char DecodeUtf8Char(std::string_view s, int32_t& pos);
// Well-formed UTF-8 to Windows-1251, "?" for each character the code page has not; any other
// text is taken as Windows-1251 already and returned as it is.
std::string Utf8To1251(std::string_view s);
// Windows-1251 bytes to UTF-8 by uni2wint; trailing zero bytes are removed.
std::string Cp1251ToUtf8(std::string_view s);
// The code points of valid UTF-8, one per sequence as DecodeUtf8Char reads them (so the i-th
// code point is the i-th byte of Utf8To1251(s)); empty when `s` is not well-formed UTF-8.
std::vector<uint32_t> Utf8CodePoints(std::string_view s);
// Appends the UTF-8 form of a code point below 0x110000.
void AppendUtf8(std::string& out, uint32_t cp);
// The UTF-8 form of `name`, a Windows-1251 name made from `original1251` (an extension added
// or changed, the case changed), where `original1251` is Utf8To1251(originalUtf8) and holds "?"
// for each character Windows-1251 has not: those characters come back from `originalUtf8`,
// every other one is `name`'s own. When the originals do not match character for character,
// the result is Cp1251ToUtf8(name).
std::string RestoreUnicode(std::string_view name, std::string_view original1251, std::string_view originalUtf8);


// ---- Little-endian integers on a Stream ----
void WriteIntegerLE(TStream& st, const void* value, int size);
void ReadIntegerLE(TStream& st, void* value, int size);
void WriteInt(TStream& st, uint16_t v);
void WriteInt(TStream& st, uint32_t v);
uint8_t ReadByte(TStream& st);
uint16_t ReadWord(TStream& st);
uint32_t ReadLongWord(TStream& st);

// ---- Little-endian integers in memory (no bounds check: callers check first) ----
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         static_cast<uint32_t>(p[3]);
}
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace pakmill
