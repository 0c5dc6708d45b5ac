#include "shared/compat.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace pakmill::internal {

std::from_chars_result FromCharsDouble(const char* first, const char* last, double& value) {
  // strtod takes more than from_chars does: leading space, '+', hexadecimal. What it is given is
  // cut to the longest prefix from_chars could take, so both stop at the same character.
  const char* p = first;
  if (p != last && *p == '-') ++p;
  const char* body = p;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  const auto startsWithWord = [&](std::string_view word) {
    if (last - p < static_cast<std::ptrdiff_t>(word.size())) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (lower(p[i]) != word[i]) return false;
    }
    return true;
  };
  if (startsWithWord("inf") || startsWithWord("nan")) {
    // strtod reads the rest ("inity", "(chars)") as from_chars does.
    p = last;
  } else {
    bool digits = false;
    while (p != last && isDigit(*p)) ++p, digits = true;
    if (p != last && *p == '.') {
      ++p;
      while (p != last && isDigit(*p)) ++p, digits = true;
    }
    if (!digits) return {first, std::errc::invalid_argument};
    if (p != last && (*p == 'e' || *p == 'E')) {
      const char* e = p + 1;
      if (e != last && (*e == '+' || *e == '-')) ++e;
      if (e != last && isDigit(*e)) {
        while (e != last && isDigit(*e)) ++e;
        p = e;
      }
    }
  }
  if (p == body) return {first, std::errc::invalid_argument};
  const std::string text(first, p);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  const char* stop = first + (end - text.c_str());
  if (stop == first) return {first, std::errc::invalid_argument};
  // strtod reports a subnormal result as out of range too; from_chars takes it.
  if (errno == ERANGE && (v == 0 || !std::isfinite(v))) return {stop, std::errc::result_out_of_range};
  value = v;
  return {stop, std::errc()};
}

}  // namespace pakmill::internal
