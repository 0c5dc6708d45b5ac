#include "pakmill/zpack.h"

#include <zlib.h>

#include <memory>

#include "shared/checksum.h"
#include "shared/compat.h"

namespace pakmill {

namespace {

// Owns an initialised deflate state; deflateEnd runs on every exit path.
class TDeflater {
 public:
  TDeflater() {
    // Raw deflate (no zlib header/trailer), 32 KiB window, the largest hash memory.
    const int rc = deflateInit2(&FStrm, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw EZPackError(zError(rc));
  }
  ~TDeflater() { deflateEnd(&FStrm); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  z_stream& operator*() { return FStrm; }

 private:
  z_stream FStrm{};
};

}  // namespace

uint32_t ZPack(TStream& ds, TStream& ss, bool& aborted) {
  aborted = false;
  uint32_t crc = 0;
  const auto inBuf = make_unique_for_overwrite<uint8_t[]>(kZPackBufferSize);
  const auto outBuf = make_unique_for_overwrite<uint8_t[]>(kZPackBufferSize);
  ss.SetPosition(0);
  const int64_t srcSize = ss.Size();
  int64_t written = 0;  // output position minus the start position
  int64_t totalRead = 0;

  TDeflater deflater;
  z_stream& strm = *deflater;
  strm.next_out = outBuf.get();
  strm.avail_out = static_cast<uInt>(kZPackBufferSize);

  // Flushes the output buffer after every deflate call, testing the size first: an entry that
  // would not end up smaller than its source is abandoned (at least as large, not larger).
  auto outputStep = [&]() -> bool {
    const int64_t pending = kZPackBufferSize - strm.avail_out;
    if (pending == 0) return true;
    if (written + pending >= srcSize) {
      aborted = true;
      return false;
    }
    ds.WriteBuffer(outBuf.get(), pending);
    written += pending;
    strm.next_out = outBuf.get();
    strm.avail_out = static_cast<uInt>(kZPackBufferSize);
    return true;
  };

  for (;;) {
    const int64_t n = ss.Read(inBuf.get(), kZPackBufferSize);
    if (n < 0) throw EZPackError(kMsgReadingError);
    if (n == 0) break;
    totalRead += n;
    if (totalRead > srcSize) throw EStreamError(kMsgStreamRead);
    crc = Crc32(crc, inBuf.get(), static_cast<size_t>(n));
    strm.next_in = inBuf.get();
    strm.avail_in = static_cast<uInt>(n);
    while (strm.avail_in > 0) {
      const int rc = deflate(&strm, Z_NO_FLUSH);
      if (rc != Z_OK) throw EZPackError(zError(rc));
      if (!outputStep()) return crc;
    }
  }
  // A source that delivers fewer (or more) bytes than its size would get an entry whose header
  // does not describe its data: refuse it like the stored copy does.
  if (totalRead != srcSize) throw EStreamError(kMsgStreamRead);

  int rc;
  do {
    strm.next_in = Z_NULL;
    strm.avail_in = 0;
    rc = deflate(&strm, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END) throw EZPackError(zError(rc));
    if (!outputStep()) return crc;
  } while (rc != Z_STREAM_END);
  return crc;
}

}  // namespace pakmill
