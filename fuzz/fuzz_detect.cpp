// Content detection and image-format recognition over arbitrary bytes.
#include <string>

#include "support.h"
#include "imaging/imaging.h"
#include "pakmill/detectext.h"
#include "shared/errors.h"
#include "shared/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pakmill::fuzz::FuzzInit();
  const auto bytes = pakmill::fuzz::Bytes(data, size);
  (void)pakmill::DetermineMemoryFormat(bytes);
  pakmill::TMemoryStream st(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  try {
    (void)pakmill::DetectExt("resource", st);
  } catch (const pakmill::EPakmillError&) {  // a budget refusal is a clean outcome
  }
  return 0;
}
