// What a user is told about an input pakmill cannot mount: the formats it reads, and what the
// file is as far as its first bytes tell (another lump archive with the same extension, an
// empty file, one of the formats pakmill reads but damaged).
//
// Thread safety: the functions read the named file and keep nothing; safe on any thread.
#pragma once

#include <optional>
#include <string>

namespace pakmill {

inline constexpr char kReadableFormats[] = "KVWAD, ZIP and PACK/SPAK archives";

// The message for an input name that is a directory, or nothing when it is not one.
std::optional<std::string> DirectoryInputMessage(const std::string& fileName);

// The message for an input file that no volume factory recognised.
std::string UnrecognisedInputMessage(const std::string& fileName);

}  // namespace pakmill
