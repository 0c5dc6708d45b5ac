/*
 * Streams that answer reads in awkward ways. The first clamps a request to kPiece and passes it to
 * its source; the other two copy from their own block and keep their own position. Since a short
 * count is a normal answer here, a caller has to loop until it gets 0, a negative result or an
 * exception.
 */
#include "support/streams.h"

#include <algorithm>
#include <cstring>

#include "shared/errors.h"

namespace pakmill::testing {

TShortReadStream::TShortReadStream(std::vector<uint8_t> data)
    : FSource(std::unique_ptr<TStream>(std::make_unique<TMemoryStream>(std::move(data)))) {}

int64_t TShortReadStream::Read(void* buf, int64_t count) { return FSource->Read(buf, std::min(count, kPiece)); }

int64_t TFailingStream::Read(void* buf, int64_t count) {
  ++FReadCalls;
  if (count <= 0) return 0;
  // Tested before the end of data, so a fail point equal to the block size gives a failure where a
  // plain stream would return 0.
  if (FPos >= FFailAt) {
    if (FReturnError) return -1;
    throw EStreamError(kMsgStreamRead);
  }
  const int64_t size = static_cast<int64_t>(FData.size());
  if (FPos >= size) return 0;
  const int64_t n = std::min({count, size - FPos, FFailAt - FPos});
  std::memcpy(buf, FData.data() + FPos, static_cast<size_t>(n));
  FPos += n;
  return n;
}

int64_t TFailingStream::Write(const void*, int64_t) { throw EStreamError(kMsgStreamWrite); }

int64_t TFailingStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::Beginning ? 0
                       : origin == TSeekOrigin::Current ? FPos
                                                        : static_cast<int64_t>(FData.size());
  FPos = std::max<int64_t>(0, base + offset);
  return FPos;
}

int64_t TPieceStream::Read(void* buf, int64_t count) {
  ++FReads;
  if (FFailRead) return -1;
  const int64_t avail = static_cast<int64_t>(FData.size()) - FPos;
  // A reported size of 20 over 10 held bytes lets Seek reach 15; avail is then -5, and the lower
  // bound turns that into a read of 0 bytes.
  const int64_t n = std::max<int64_t>(0, std::min({count, FPiece, avail}));
  if (n > 0) std::memcpy(buf, FData.data() + FPos, static_cast<size_t>(n));
  FPos += n;
  return n;
}

int64_t TPieceStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? FPos : FSize;
  FPos = std::clamp<int64_t>(base + offset, 0, FSize);
  return FPos;
}

}  // namespace pakmill::testing
