/*
 * Repairs or judges "/"-separated names one segment at a time. SafeFolderPath drops what must not
 * stay and ReplaceControlBytes substitutes bytes, while IsSafeEntryName changes nothing and
 * refuses the name, using the same drive, dot-segment and control-byte tests.
 */
#include "shared/safenames.h"

#include <algorithm>

namespace pakmill {

namespace {
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The cast matters where char is signed: bytes from 0x80 up would be negative and pass for control
// bytes.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20; }
}  // namespace

bool IsDotSegment(std::string_view segment) {
  // Requires a dot, so an empty or spaces-only segment gives false; callers test for empty
  // themselves.
  return segment.find('.') != std::string_view::npos && segment.find_first_not_of(". ") == std::string_view::npos;
}

size_t DrivePrefixLength(std::string_view name) {
  return name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':' ? 2 : 0;
}

std::string SafeFolderPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (bool first = true; !path.empty(); first = false) {
    const size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Removing one drive can expose another, hence the loop: "C:D:maps/" becomes "maps/".
    if (first) {
      while (const size_t drive = DrivePrefixLength(segment)) segment.remove_prefix(drive);
    }
    if (segment.empty() || IsDotSegment(segment)) continue;
    out.append(segment);
    out.push_back('/');
  }
  return out;
}

bool HasControlBytes(std::string_view name) { return std::any_of(name.begin(), name.end(), IsControl); }

std::string ReplaceControlBytes(std::string_view name) {
  std::string r(name);
  std::replace_if(r.begin(), r.end(), IsControl, '_');
  return r;
}

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || DrivePrefixLength(name) != 0 || HasControlBytes(name)) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  for (size_t from = 0;;) {
    const size_t slash = name.find('/', from);
    // After a trailing "/", `from` equals the name's size and the segment is empty, so "maps/" is
    // refused.
    const std::string_view segment = name.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (segment.empty() || IsDotSegment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

}  // namespace pakmill
