// The body shared by the archive-reader targets: mount the input from memory in a fresh registry
// (under a prefix that routes it to one factory), list it, and open and read every entry, by
// index and by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pakmill::fuzz {

void FuzzArchive(const std::string& prefix, const uint8_t* data, size_t size);

}  // namespace pakmill::fuzz
