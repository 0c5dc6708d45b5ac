// The inflater with pending seeks, restarts and size queries. Input: one flag byte (bit 0 raw
// deflate, bit 1 size known), eight bytes of seek script, then the compressed data.
#include <vector>

#include "support.h"
#include "shared/errors.h"
#include "shared/xstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pakmill;
  fuzz::FuzzInit();
  if (size < 9) return 0;
  const bool raw = data[0] & 1;
  const bool sized = data[0] & 2;
  const uint8_t* script = data + 1;
  TMemoryStream src(std::vector<uint8_t>(data + 9, data + size));
  try {
    TUnZStream z(TStreamRef(src), sized ? script[0] * 97 : -1, raw);
    uint8_t buf[4096];
    for (int i = 0; i < 8; ++i) {
      switch (script[i] & 3) {
        case 0: z.Read(buf, 1 + script[i] * 13); break;
        case 1: z.Seek(script[i] * 7, TSeekOrigin::Beginning); break;
        case 2: z.Seek(-(script[i] >> 2), TSeekOrigin::Current); break;
        case 3: (void)z.Size(); break;
      }
    }
    // Read to the end: must terminate.
    int64_t total = 0;
    for (int64_t n; (n = z.Read(buf, sizeof buf)) > 0;) total += n;
    (void)total;
  } catch (const EPakmillError&) {
  }
  return 0;
}
