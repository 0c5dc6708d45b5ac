#include "shared/config.h"

#include <algorithm>
#include <string>

#include "shared/membudget.h"
#include "shared/utils.h"

namespace pakmill {

namespace config::internal {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x21) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x21) s.remove_suffix(1);
  return s;
}

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TryStrToInt32(std::string_view s, int32_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < s.size()) {
    const char c = s[i];
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      ++i;
    } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '%') {
      base = 2;
      ++i;
    } else if (c == '&') {
      base = 8;
      ++i;
    }
  }
  // Decimal values are bounded by the signed range (one more for a negative value); the other
  // bases by the 32-bit pattern.
  const uint64_t limit = base == 10 ? (negative ? 0x80000000ull : 0x7FFFFFFFull) : 0xFFFFFFFFull;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\0' && digits > 0) break;
    const int d = DigitValue(s[i]);
    if (d < 0 || d >= base) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > limit) return false;
    ++digits;
  }
  if (digits == 0) return false;
  uint32_t pattern = static_cast<uint32_t>(value);
  if (negative) pattern = 0u - pattern;
  out = static_cast<int32_t>(pattern);
  return true;
}

}  // namespace config::internal

namespace {

using config::internal::Trim;

// Only the ASCII letters fold: bytes from 0x80 up must match exactly.
std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

bool EqualLowerAscii(std::string_view stored, std::string_view lowered) {
  if (stored.size() != lowered.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    char c = stored[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

}  // namespace

TConfig::TConfig() { FreeConfig(); }

TConfig::TConfig(const void* pData, uint32_t Len) {
  FreeConfig();
  if (pData == nullptr || Len == 0) return;
  Parse(std::string_view(static_cast<const char*>(pData), Len));
}

TConfig::TConfig(std::span<const uint8_t> data) {
  FreeConfig();
  if (data.empty()) return;
  Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void TConfig::FreeConfig() {
  FParams.clear();
  FSections.assign(1, std::string());
  FCurrentSection = 0;
  FSectionsFull = false;
}

void TConfig::Parse(std::string_view s) {
  // `s` is a view of the caller's block that shrinks from the front as lines are taken off;
  // each ProcessStr call stores copies, so nothing refers to the block afterwards.
  while (!s.empty()) {
    if (s.size() == 1) {
      ProcessStr(s);  // a lone byte is too short to mean anything
      return;
    }
    const size_t crlf = s.find("\r\n");
    if (crlf == std::string_view::npos || crlf + 2 == s.size()) {
      ProcessStr(s);  // the last line; a trailing CR LF is trimmed away with it
      return;
    }
    ProcessStr(s.substr(0, crlf));
    s = Trim(s.substr(crlf + 2));
  }
}

void TConfig::ProcessStr(std::string_view line) {
  line = Trim(line);
  if (line.size() < 3 || line.front() == ';') return;
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    if (FSectionsFull) return;
    if (FParams.size() == FParams.capacity()) {
      // An entry costs many times its line ("a=b" becomes two strings and a section number):
      // a text of millions of short lines must meet the memory budget, not the system's limit.
      const size_t next = std::max<size_t>(16, 2 * FParams.capacity());
      CheckMemoryBudget(static_cast<int64_t>(next * sizeof(TParam)));
      FParams.reserve(next);
    }
    FParams.push_back(TParam{ShortStr(Trim(line.substr(0, eq))), ShortStr(Trim(line.substr(eq + 1))),
                             FCurrentSection});
    return;
  }
  if (line.front() == '[' && line.back() == ']') {
    if (FSections.size() >= kMaxSections) {
      FSectionsFull = true;
      return;
    }
    FSections.push_back(ShortStr(Trim(line.substr(1, line.size() - 2))));
    FCurrentSection = static_cast<uint16_t>(FSections.size() - 1);
  }
}

std::string TConfig::ReadParam(std::string_view section, std::string_view key, std::string_view def) const {
  if (FParams.empty()) return std::string(def);
  const std::string wantSection = LowerAscii(section);
  size_t found = FSections.size();
  for (size_t i = 0; i < FSections.size(); ++i) {
    if (EqualLowerAscii(FSections[i], wantSection)) found = i;
  }
  if (found == FSections.size()) return std::string(def);
  const std::string wantKey = LowerAscii(key);
  for (const TParam& p : FParams) {
    if (p.Section == found && EqualLowerAscii(p.Param, wantKey)) return p.Value;
  }
  return std::string(def);
}

std::string TConfig::ReadStr(std::string_view section, std::string_view key, std::string_view def) const {
  return ReadParam(section, key, def);
}

int32_t TConfig::ReadInt(std::string_view section, std::string_view key, int32_t def) const {
  int32_t v = 0;
  if (config::internal::TryStrToInt32(ReadParam(section, key, std::to_string(def)), v)) return v;
  return def;
}

bool TConfig::ReadBool(std::string_view section, std::string_view key, bool def) const {
  int32_t v = 0;
  if (config::internal::TryStrToInt32(ReadParam(section, key, def ? "1" : "0"), v)) return v != 0;
  return def;
}

}  // namespace pakmill
