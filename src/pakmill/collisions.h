// Names that more than one entry of the output is written under. Look-ups by name (the game's
// file system, pakmill's own reader, extraction onto a case-insensitive file system) ignore case
// under the Windows-1251 rules and find only one of such entries, the last; every entry is
// still written, so nothing of the input is lost, but the user is told.
//
// Thread safety: plain functions over their arguments; the warnings go through the console
// they are given, on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/zipwriter.h"

namespace pakmill {

// For each of `names`, how many of them (itself included) a look-up by that name would match.
std::vector<int64_t> NameShareCounts(std::span<const std::string> names);

// One warning on standard error per name that several written entries share, in the order the
// names first occur.
void WarnOfSharedNames(std::span<const TFileInfo> files, TConsole& console);

}  // namespace pakmill
