// The description reader over arbitrary text, with the look-ups the animated-texture converter
// makes.
#include "support.h"
#include "shared/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pakmill::fuzz::FuzzInit();
  const pakmill::TConfig cfg(data, static_cast<uint32_t>(size));
  for (const char* key : {"resource", "framewidth", "frameheight", "framecount", "waitcount"}) {
    (void)cfg.ReadStr("", key, "");
    (void)cfg.ReadInt("", key, 0);
    (void)cfg.ReadInt("anim", key, -1);
  }
  (void)cfg.ReadBool("", "backanimation", false);
  return 0;
}
