// The one-call inflater against the streaming one. Input: one flag byte (bit 0 raw deflate,
// bit 1 size known), two bytes of size (with bit 1), then the compressed data.
//
// Whatever the one call answers for a zlib stream, the streaming inflater must give the same
// bytes. For raw deflate only agreement where both succeed is required: libdeflate decodes the
// length symbols 286 and 287 of a fixed-code block, which zlib refuses, and with no checksum
// around raw data that difference is reachable (the driver takes raw deflate only from ZIP
// entries, whose CRC-32 it checks after the one call).
#include <cstdlib>
#include <optional>
#include <vector>

#include "shared/errors.h"
#include "shared/wholeinflate.h"
#include "shared/xstreams.h"
#include "support.h"

namespace {

std::optional<std::vector<uint8_t>> Streamed(const uint8_t* data, size_t size, bool raw, int64_t known) {
  using namespace pakmill;
  TMemoryStream src(std::vector<uint8_t>(data, data + size));
  try {
    TUnZStream z(TStreamRef(src), known, raw);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (int64_t n; (n = z.Read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    if (known >= 0 && static_cast<int64_t>(out.size()) != known) return std::nullopt;
    return out;
  } catch (const EPakmillError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pakmill;
  fuzz::FuzzInit();
  if (size < 3) return 0;
  const bool raw = data[0] & 1;
  const int64_t known = data[0] & 2 ? data[1] | data[2] << 8 : -1;
  const uint8_t* stream = data + 3;
  const size_t streamSize = size - 3;
  constexpr int64_t kLimit = int64_t{1} << 22;

  const std::optional<TWholeInflated> whole =
      InflateWhole(std::span<const uint8_t>(stream, streamSize), !raw, known, kLimit);
  if (!whole) return 0;
  if (known >= 0 && whole->size != known) std::abort();
  const std::optional<std::vector<uint8_t>> streamed = Streamed(stream, streamSize, raw, known);
  if (!streamed) {
    if (raw) return 0;
    std::abort();
  }
  if (streamed->size() != static_cast<size_t>(whole->size) ||
      !std::equal(streamed->begin(), streamed->end(), whole->bytes.get())) {
    std::abort();
  }
  return 0;
}
