// The error types of pakmill. Every failure that library code raises is an EPakmillError whose
// what() is exactly the user-visible message text; callers compare texts, so each text that is
// used in more than one unit is defined here once.
//
// Thread safety: an exception object is not changed after it is made; any thread may read it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace pakmill {

class EPakmillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Stream's own short-transfer failures.
class EStreamError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// A system call on a named file failed: what() names the file and gives the system's reason,
// as in `cannot write "out.pk3": No space left on device`.
class EFileError final : public EPakmillError {
 public:
  // `what` is the verb phrase ("cannot write"), `reason` the system's description.
  EFileError(std::string_view what, std::string_view fileName, std::string_view reason)
      : EPakmillError(std::string(what) + " \"" + std::string(fileName) + "\": " + std::string(reason)) {}
};

inline constexpr const char kMsgStreamRead[] = "Stream read error";
inline constexpr const char kMsgStreamWrite[] = "Stream write error";

// An allocation whose size comes from the input went beyond the memory budget.
class EMemoryBudgetError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// A name as messages show it: between double quotes, its bytes as they are.
inline std::string Quoted(std::string_view name) {
  std::string r;
  r.reserve(name.size() + 2);
  r.push_back('"');
  r.append(name);
  r.push_back('"');
  return r;
}

// The text of a failed look-up by name, whichever layer looked.
inline std::string FileNotFoundMessage(std::string_view name) { return "file not found: " + Quoted(name); }

}  // namespace pakmill
