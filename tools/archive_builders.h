// In-memory builders of the archive kinds pakmill reads: KVWAD, ZIP and PACK/SPAK. Used by the
// tests, the sample generator (pakgen) and the benchmarks. Each builder takes a list of entries
// and a few options and returns the whole archive as bytes; nothing touches the disk.
//
// The builders write well-formed archives by default and have options for the oddities and the
// damage that readers must survive (wrong counts, names that fill their field, foreign methods,
// data descriptors, stray end records, ...). Names are byte strings, stored exactly as given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pakmill {

// Bytes of a text (no terminator).
std::vector<uint8_t> Bytes(std::string_view s);

// Little-endian appenders and a raw text appender, for the builders and the generators.
void Put16(std::vector<uint8_t>& out, uint16_t v);
void Put32(std::vector<uint8_t>& out, uint32_t v);
void PutText(std::vector<uint8_t>& out, std::string_view s);

// The 54-byte header of an uncompressed Windows bitmap (file header and BITMAPINFOHEADER) of
// w x h pixels at `bits` per pixel, with `paletteColors` palette entries following it and an
// image of `imageSize` bytes after them; 2835 pixels per metre (72 dpi) both ways.
void PutBmpHeader(std::vector<uint8_t>& out, int w, int h, int bits, uint32_t paletteColors, uint32_t imageSize);
// The 18-byte header of an uncompressed true-colour Targa image of w x h pixels, rows top down,
// at 24 bits per pixel or at 32 with 8 alpha bits; the B, G, R(, A) pixels follow it.
void PutTgaHeader(std::vector<uint8_t>& out, int w, int h, int bits);

// Writes `data` to the file `name`; on failure prints "<tool>: cannot ..." to standard error.
bool WriteFile(const std::string& name, std::span<const uint8_t> data, std::string_view tool);
// A zlib stream (RFC 1950: header, deflate data, Adler-32) of `data`, with a window of
// 2^windowBits bytes (9 to 15; the header says which).
std::vector<uint8_t> ZlibCompress(std::span<const uint8_t> data, int level = 6, int windowBits = 15);
// Raw deflate data (no header, no trailer) of `data`.
std::vector<uint8_t> RawDeflate(std::span<const uint8_t> data, int level = 6);
// CRC-32 of `data` (the ZIP checksum).
uint32_t Crc32(std::span<const uint8_t> data);

// ---------------------------------------------------------------------------------------------
// KVWAD: "KVWAD", version byte, 16-bit record count, 24-byte records (16-byte name, offset,
// stored size), then the entries' data (each a zlib stream) one after the other.

struct TKvwadRecord {
  enum class TKind {
    Entry,    // `data` is the content; stored zlib-compressed (or as is when !compress)
    Section,  // offset 0 and size 0: the following entries belong to folder `name`
    Raw,      // offset and size written as given, no data stored (for damage tests)
  };
  TKind kind = TKind::Entry;
  std::string name;  // at most 16 bytes are stored; exactly 16 leaves no 0 byte
  std::vector<uint8_t> data;
  bool compress = true;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
};

TKvwadRecord KvwadEntry(std::string name, std::vector<uint8_t> content);
TKvwadRecord KvwadEntry(std::string name, std::string_view content);
// An entry whose stored bytes are `stored` exactly (already compressed, or deliberately not).
TKvwadRecord KvwadStoredEntry(std::string name, std::vector<uint8_t> stored);
TKvwadRecord KvwadSection(std::string name);  // "" returns to the root
TKvwadRecord KvwadRaw(std::string name, uint32_t offset, uint32_t size);

struct TKvwadOptions {
  std::string magic = "KVWAD";  // the first 5 bytes (cut or padded with 0 to 5)
  uint8_t version = 1;
  std::optional<uint16_t> count;  // the record count written; default: the number of records
  int level = 6;                  // zlib level of the entries
};

// The result is padded with 0 bytes to at least 10 (an empty archive: header, count 0, two
// spare bytes, the smallest size readers accept). Cut the result to test shorter files.
std::vector<uint8_t> BuildKvwad(const std::vector<TKvwadRecord>& records, const TKvwadOptions& opt = {});

// ---------------------------------------------------------------------------------------------
// ZIP: local headers with their data in entry order, the central directory, the end record.

struct TZipEntry {
  std::string name;           // header name bytes (Windows-1251 or UTF-8: the caller's choice)
  std::vector<uint8_t> data;  // the uncompressed content
  // 0 stores, 8 deflates; any other method stores `data` as is under that method number.
  uint16_t method = 8;
  uint16_t flags = 0;  // general-purpose bits: 0 = encrypted (just the flag), 11 = UTF-8 name
  // Flag bit 3: the local header carries CRC and sizes 0, a data descriptor follows the data;
  // the central directory has the real values.
  bool dataDescriptor = false;
  bool descriptorSignature = true;  // "PK\7\8" before the descriptor's 12 bytes
  std::optional<std::string> unicodePath;  // UTF-8 name in an Info-ZIP Unicode Path field
  uint8_t unicodePathVersion = 1;
  std::vector<uint8_t> localExtra;       // more extra records, appended as given (local only)
  std::optional<uint32_t> crc;           // written instead of the real CRC-32 (damage tests)
  std::optional<uint32_t> packSize;      // written instead of the real compressed size
  std::optional<uint32_t> unpackSize;    // written instead of the real uncompressed size
};

TZipEntry ZipStored(std::string name, std::string_view content);
TZipEntry ZipDeflated(std::string name, std::string_view content);

struct TZipOptions {
  std::vector<uint8_t> prefix;  // bytes before the first local header (a self-extractor stub)
  std::string comment;          // archive comment (at most 65535 bytes)
  bool centralDirectory = true; // false: local headers only (no central directory, no end record)
  // Central directory order as indices into the entries; empty = entry order.
  std::vector<size_t> centralOrder;
  // Before the real central directory, write an older one that lists only the first entry, with
  // its own end record, as an archive that was appended to would have. The later one is real.
  bool staleEndRecord = false;
};

// Offsets in the central directory and the end record are relative to the start of the
// returned bytes (so `prefix` shifts them, as a self-extractor made by concatenation would).
std::vector<uint8_t> BuildZip(const std::vector<TZipEntry>& entries, const TZipOptions& opt = {});

// ---------------------------------------------------------------------------------------------
// PACK / SPAK: 12-byte header (magic, directory offset, directory length), the entries' data,
// then the directory: 64-byte records (56-byte name) or 128-byte records (120-byte name).

struct TPakEntry {
  std::string name;  // cut to the field; a name of the field's length has no 0 byte
  std::vector<uint8_t> data;
  std::optional<uint32_t> offset;  // written instead of the real data offset
  std::optional<uint32_t> size;    // written instead of the real data size
};

TPakEntry PakEntry(std::string name, std::string_view content);

struct TPakOptions {
  bool spak = false;                 // "SPAK" with 128-byte records instead of "PACK" with 64
  std::optional<std::string> magic;  // written instead of "PACK"/"SPAK" (4 bytes)
  std::optional<int32_t> dirOffset;  // header values written instead of the real ones
  std::optional<int32_t> dirLength;
};

inline constexpr size_t kPackNameSize = 56;
inline constexpr size_t kSpakNameSize = 120;

std::vector<uint8_t> BuildPak(const std::vector<TPakEntry>& entries, const TPakOptions& opt = {});

}  // namespace pakmill
