// The rules that keep an entry's name inside the folder an archive is unpacked into, whichever
// system unpacks it: the folder segments that are dropped, a drive that is dropped, and the bytes
// a written name cannot hold. Plain functions on "/"-separated names. They look at ASCII bytes
// only, which Windows-1251 and well-formed UTF-8 share, so the two forms of one name lose the
// same segments and keep the same bytes in step.
//
// Thread safety: pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pakmill {

// A segment that an extractor may take as a reference to the folder itself or its parent: dots
// only ("." , "..", "...") or dots and spaces (". ."), since Windows drops the dots and spaces at
// the end of a segment.
bool IsDotSegment(std::string_view segment);

// The length of the drive ("C:", a letter and a colon) at the start of `name`, or 0.
size_t DrivePrefixLength(std::string_view name);

// `path` ("/"-separated, empty or ending in "/") without a leading "/" or drive, empty segments
// and dot segments.
std::string SafeFolderPath(std::string_view path);

// Bytes 0x00 to 0x1F: no file system takes them in a name (Windows refuses them, C strings end
// at NUL), so a written name holds "_" in their place.
bool HasControlBytes(std::string_view name);
std::string ReplaceControlBytes(std::string_view name);

// An entry name as every written name must be: not empty, relative (no leading "/" or drive),
// "/" as its only delimiter, no empty or dot segment and no control byte.
bool IsSafeEntryName(std::string_view name);

}  // namespace pakmill
