// The configuration text reader: a small INI-like text held in memory, parsed once into
// sections and key/value entries and queried by section and key. Reads never fail: whatever is
// missing or malformed yields the caller's default.
//
// Text format: only the pair CR LF ends a line; bytes below 0x21 are trimmed off both ends of
// every line; a line of fewer than three bytes or one that starts with ";" is ignored;
// "key = value" adds an entry, "[name]" starts a section (a line with "=" is never a header).
// Keys, values and section names are short strings (cut at 255 bytes). Look-ups fold only the
// ASCII letters; after repeated headers of one name the last one is searched, and within a
// section the first occurrence of a key wins.
//
// The entries of a huge text go through the memory budget: beyond it, construction throws
// EMemoryBudgetError (the one failure that escapes, like the allocator's own).
//
// Ownership: the reader copies what it needs from the source block during construction; the
// caller keeps the block.
//
// Thread safety: construction fills the reader; after it, every look-up is const and changes
// nothing, so any number of threads may read one reader at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pakmill {

struct TParam {
  std::string Param;  // the key as written (trimmed, case kept)
  std::string Value;  // the value as written (trimmed, case kept)
  uint16_t Section = 0;  // index into the reader's sections
};

class TConfig {
 public:
  // Section indexes are 16 bits wide, so a text holds at most this many sections (the unnamed
  // one included). Headers beyond the limit are ignored, and so are the entries under them: they
  // cannot be told apart from the sections already numbered, and guessing would attach them to
  // the wrong section.
  static constexpr size_t kMaxSections = 65536;

  TConfig();  // the empty configuration
  // CreateMem: parses `Len` bytes at `pData` (a null pointer or a length of 0 gives the empty
  // configuration). The block is copied; the caller keeps it.
  TConfig(const void* pData, uint32_t Len);
  explicit TConfig(std::span<const uint8_t> data);

  std::string ReadStr(std::string_view section, std::string_view key, std::string_view def) const;
  int32_t ReadInt(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // The look-up the typed reads share: the value of the first entry with this key in the last
  // section with this name, or `def`.
  std::string ReadParam(std::string_view section, std::string_view key, std::string_view def) const;

  // Parses one line: adds at most one section or one entry.
  void ProcessStr(std::string_view line);
  // Back to the empty configuration: no entries, one unnamed section, current section 0.
  void FreeConfig();

  // Inspection.
  const std::vector<TParam>& Params() const { return FParams; }
  const std::vector<std::string>& Sections() const { return FSections; }
  uint16_t CurrentSection() const { return FCurrentSection; }

 private:
  void Parse(std::string_view text);

  std::vector<TParam> FParams;
  std::vector<std::string> FSections;
  uint16_t FCurrentSection = 0;
  bool FSectionsFull = false;  // a header beyond kMaxSections was seen: later entries are dropped
};

namespace config::internal {

// The integer syntax of the reader: optional spaces and tabs, an optional sign, an optional base
// prefix ("$", "x", "X", "0x", "0X" hexadecimal; "%" binary; "&" octal), then digits to the end
// (a zero byte after at least one digit also ends the number). Decimal values must fit a signed
// 32-bit integer; other bases may use all 32 bits as a two's-complement pattern ("$FFFFFFFF" is
// -1), which a leading "-" negates. False for anything else.
bool TryStrToInt32(std::string_view s, int32_t& out);

// Bytes below 0x21 off both ends.
std::string_view Trim(std::string_view s);

}  // namespace config::internal

}  // namespace pakmill
