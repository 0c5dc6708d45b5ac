// The file-name extension rule: the text from the last "." to the end, unless a "/", "\" or ":"
// comes after it, or the dot starts the name or follows a "/" or "\" directly.
//
// Thread safety: pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace pakmill {

std::string GetExt(std::string_view name);  // dot included; empty when there is none
std::string ChangeExt(std::string_view name, std::string_view ext);
bool HasExt(std::string_view name, std::string_view ext);  // case-insensitive (Windows-1251)
// The name of a legacy archive: ".wad" or ".kvwad" (the input, and nested packages).
bool IsArchiveName(std::string_view name);

}  // namespace pakmill
