#include "shared/xstreams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "shared/compat.h"

namespace pakmill {

namespace {

// Offsets come from callers and, through them, from archive headers; saturate instead of
// overflowing, the clamps below then do the rest.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

[[noreturn]] void ThrowZlib(int rc) { throw XStreamError(zError(rc)); }

constexpr int64_t kSkipStep = 4096;
// zlib counts in uInt; larger requests are served in pieces of this size.
constexpr int64_t kMaxInflateChunk = int64_t{1} << 30;

}  // namespace

// ---- TSFSPartialStream ----

TSFSPartialStream::TSFSPartialStream(TStreamRef source, int64_t start, int64_t size)
    : FSource(std::move(source)), FStartPos(start), FSize(std::max<int64_t>(0, size)) {
  if (FSource.get() == nullptr) throw std::invalid_argument("TSFSPartialStream: no source");
  if (FStartPos < 0) FStartPos = FSource->Position();
}

void TSFSPartialStream::DropSource() { FSource = TStreamRef(std::unique_ptr<TStream>()); }

int64_t TSFSPartialStream::Read(void* buf, int64_t count) {
  if (count < 0) throw XStreamError(kMsgInvalidRead);
  if (count == 0) return 0;
  // Every read positions the source itself: windows may share a source, and others may move it.
  FSource->Seek(SatAdd(FStartPos, FCurrentPos), TSeekOrigin::Beginning);
  count = std::min(count, FSize - FCurrentPos);
  if (count <= 0) return 0;
  const int64_t n = FSource->Read(buf, count);
  if (n > 0) FCurrentPos += n;
  return n;
}

int64_t TSFSPartialStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t pos;
  switch (origin) {
    case TSeekOrigin::Beginning: pos = offset; break;
    case TSeekOrigin::Current: pos = SatAdd(FCurrentPos, offset); break;
    case TSeekOrigin::End: pos = SatAdd(FSize, offset); break;
    default: throw XStreamError(kMsgInvalidSeek);
  }
  FCurrentPos = std::clamp<int64_t>(pos, 0, FSize);
  return FCurrentPos;
}

// ---- TSFSMemoryStreamRO ----

TSFSMemoryStreamRO::TSFSMemoryStreamRO(const void* mem, int32_t size, bool freeMem)
    : TFixedMemoryStream(mem, size), FFreeMem(freeMem), FMem(mem) {}

TSFSMemoryStreamRO::~TSFSMemoryStreamRO() {
  if (FFreeMem && FMem != nullptr) std::free(const_cast<void*>(FMem));
}

// ---- TUnZStream ----

TUnZStream::TUnZStream(TStreamRef source, int64_t size, bool skipHeader, bool exactSize)
    : FSrcSt(std::move(source)),
      FBuffer(make_unique_for_overwrite<uint8_t[]>(kUnZBufferSize)),
      FSkipHeader(skipHeader),
      FSize(size < 0 ? -1 : size),
      FExactSize(exactSize && size >= 0) {
  if (FSrcSt.get() == nullptr) throw std::invalid_argument("TUnZStream: no source");
  FSrcStPos = FSrcSt->Position();
  InitZlib();
}

TUnZStream::~TUnZStream() {
  if (FZlibReady) inflateEnd(&FZlibSt);
}

void TUnZStream::InitZlib() {
  if (FZlibReady) {
    inflateEnd(&FZlibSt);
    FZlibReady = false;
  }
  // A zeroed state makes zlib use its own allocator.
  std::memset(&FZlibSt, 0, sizeof FZlibSt);
  FEnded = false;
  const int rc = FSkipHeader ? inflateInit2(&FZlibSt, -MAX_WBITS) : inflateInit(&FZlibSt);
  if (rc != Z_OK) ThrowZlib(rc);
  FZlibReady = true;
}

// Feeds zlib from the source when its input is used up (a read of 0 bytes feeds nothing).
void TUnZStream::Refill() {
  if (FZlibSt.avail_in != 0) return;
  const int64_t n = FSrcSt->Read(FBuffer.get(), kUnZBufferSize);
  if (n > 0) {
    FZlibSt.next_in = FBuffer.get();
    FZlibSt.avail_in = static_cast<uInt>(n);
  }
}

// An exact size has been inflated: the deflate stream must end right here.
void TUnZStream::CheckEndsAtSize() {
  uint8_t probe;
  while (!FEnded) {
    FZlibSt.next_out = &probe;
    FZlibSt.avail_out = 1;
    Refill();
    const int rc = inflate(&FZlibSt, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) ThrowZlib(rc);
    if (FZlibSt.avail_out == 0) {
      throw XStreamError("the deflated data holds more than the " + std::to_string(FSize) +
                         " bytes its header states");
    }
    FEnded = rc == Z_STREAM_END;
  }
}

int64_t TUnZStream::ReadBuf(void* buf, int64_t count) {
  if (FSize >= 0) {
    if (FPos >= FSize) {
      if (FExactSize && count > 0) CheckEndsAtSize();
      return 0;
    }
    // A known size is an upper limit, even when the deflate stream goes on.
    count = std::min(count, FSize - FPos);
  }
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  int64_t total = 0;
  while (total < count) {
    const auto room = static_cast<uInt>(std::min(count - total, kMaxInflateChunk));
    FZlibSt.next_out = out + total;
    FZlibSt.avail_out = room;
    Refill();
    // With the source exhausted and no progress possible zlib answers Z_BUF_ERROR: that is the
    // truncation failure, never a reason to try again.
    const int rc = inflate(&FZlibSt, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) ThrowZlib(rc);
    const int64_t produced = room - FZlibSt.avail_out;
    total += produced;
    FPos += produced;
    if (rc == Z_STREAM_END) {
      FEnded = true;
      if (FExactSize && FPos < FSize) {
        throw XStreamError("the deflated data ends after " + std::to_string(FPos) + " of the " +
                           std::to_string(FSize) + " bytes its header states");
      }
      FSize = FPos;
      break;
    }
  }
  if (FExactSize && FPos == FSize) CheckEndsAtSize();
  return total;
}

void TUnZStream::Reset() {
  FSrcSt->Seek(FSrcStPos, TSeekOrigin::Beginning);
  FPos = 0;
  InitZlib();
}

void TUnZStream::FixPos() {
  const int64_t target = FSkipToPos;
  if (target < FPos) Reset();
  uint8_t scratch[kSkipStep];
  while (FPos < target) {
    if (ReadBuf(scratch, std::min(target - FPos, kSkipStep)) <= 0) throw XStreamError(kMsgSeekError);
  }
  FSkipToPos = -1;
}

void TUnZStream::DetermineSize() {
  if (FSize >= 0) return;
  const int64_t remembered = FPos;
  try {
    uint8_t scratch[kSkipStep];
    while (ReadBuf(scratch, kSkipStep) > 0) {
    }
    FSize = FPos;
  } catch (...) {
    if (FSkipToPos < 0) FSkipToPos = remembered;
    throw;
  }
  if (FSkipToPos < 0) FSkipToPos = remembered;
}

int64_t TUnZStream::Read(void* buf, int64_t count) {
  if (FSkipToPos >= 0) FixPos();
  return ReadBuf(buf, count);
}

int64_t TUnZStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t current = FSkipToPos >= 0 ? FSkipToPos : FPos;
  int64_t target;
  switch (origin) {
    case TSeekOrigin::Beginning: target = offset; break;
    case TSeekOrigin::Current: target = SatAdd(current, offset); break;
    case TSeekOrigin::End:
      DetermineSize();
      target = SatAdd(FSize, offset);
      break;
    default: throw XStreamError(kMsgInvalidSeek);
  }
  FSkipToPos = std::max<int64_t>(0, target);
  return FSkipToPos;
}

}  // namespace pakmill
