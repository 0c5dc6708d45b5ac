// The kvwad reader through the registry: mount from memory, list, open and read every entry.
#include "archive_fuzz.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pakmill::fuzz::FuzzInit();
  pakmill::fuzz::FuzzArchive("kvwad", data, size);
  return 0;
}
