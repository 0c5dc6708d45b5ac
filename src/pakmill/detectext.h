// Content detection: an extension for an extension-less resource, chosen by its content.
//
// Names that already have an extension (under the rule of extension.h) are returned untouched
// and their data is not read; so are entries below 16 bytes. Otherwise the tests run in a fixed
// order: XM module, nested KVWAD archive (".wad"), KVWAD map, MIDI, WAVE, MP3 (LAME tag, ID3
// header, trailing ID3v1 tag), every image format of the imaging layer, and plain text (17 bytes
// or more). An entry of up to 1 MiB is read into memory whole; a larger one is read through a
// window of that size (its first MiB held, the rest read a piece at a time), with the same
// answers as over the whole block, so detection holds the same memory whatever the entry's size.
//
// Thread safety: pure functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/stream.h"

namespace pakmill {

// `name` is the entry's name without its path; `stream` is at position 0. Returns the name, or
// the name with an extension appended. Afterwards the stream is at the end of the data when the
// data was read, and unchanged when it was not; the caller rewinds it. A short read throws
// EStreamError.
std::string DetectExt(std::string_view name, TStream& stream);
// The same for data that is in memory already, tested where it is.
std::string DetectExt(std::string_view name, std::span<const uint8_t> data);
// True when DetectExt reads the data of an entry of this name and size.
bool DetectReadsData(std::string_view name, int64_t size);

namespace detect::internal {
// The extension (dot included) the content tests give a block, or an empty string.
std::string DetectExtOfData(std::span<const uint8_t> data);
}  // namespace detect::internal

}  // namespace pakmill
