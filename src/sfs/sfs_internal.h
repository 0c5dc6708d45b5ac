// Helpers of the registry that tests call directly.
//
// Thread safety: pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace pakmill::sfs::internal {

struct TSplitFName {
  std::string dataFile;  // empty when the name has no "::"
  std::string fileName;
};
TSplitFName SplitFName(std::string_view fn);  // at the last "::"

// The virtual name is extracted from the whole name first (so without a "|" part it is the name
// as written, prefix included); the prefix is then split off what remains.
struct TSplitDataName {
  std::string prefix;    // text before a first ":" at 0-based index > 2, else empty
  std::string dataFile;  // the rest, with the virtual-name part removed by ExtractVirtName
  std::string virtualName;
};
TSplitDataName SplitDataName(std::string_view fn);

// Returns the virtual name and shortens `dataFile` (see the registry's name syntax).
std::string ExtractVirtName(std::string& dataFile);

std::string NormalizePath(std::string_view s);

// Directory of the running program, with a trailing "/".
std::string ExeDir();
// The current directory, with a trailing "/".
std::string CurrentDir();

}  // namespace pakmill::sfs::internal
