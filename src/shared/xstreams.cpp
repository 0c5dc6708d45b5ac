#include "shared/xstreams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "shared/compat.h"

#ifdef PAKMILL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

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

std::optional<std::span<const uint8_t>> TSFSPartialStream::Block() const {
  if (FSource.get() == nullptr) return std::nullopt;
  const std::optional<std::span<const uint8_t>> whole = FSource->Block();
  if (!whole || FStartPos < 0 || FStartPos > static_cast<int64_t>(whole->size()) ||
      FSize > static_cast<int64_t>(whole->size()) - FStartPos) {
    return std::nullopt;  // reads would come out short: the stream says how
  }
  return whole->subspan(static_cast<size_t>(FStartPos), static_cast<size_t>(FSize));
}

// ---- TSFSMemoryStreamRO ----

TSFSMemoryStreamRO::TSFSMemoryStreamRO(const void* mem, int32_t size, bool freeMem)
    : TFixedMemoryStream(mem, size), FFreeMem(freeMem), FMem(mem) {}

TSFSMemoryStreamRO::~TSFSMemoryStreamRO() {
  if (FFreeMem && FMem != nullptr) std::free(const_cast<void*>(FMem));
}

// ---- TUnZStream ----

#ifdef PAKMILL_HAVE_ISAL
struct TUnZStream::TFast {
  inflate_state state;
  bool headerChecked = false;  // the zlib header, which zlib's rules decide on, was looked at
};
#else
struct TUnZStream::TFast {};
#endif

namespace {
// The source is read in pieces of kUnZBufferSize at first; a stream that goes on reads larger
// ones, fewer calls for the same bytes.
constexpr int64_t kLongStreamBuffer = int64_t{256} << 10;
constexpr int kReadsBeforeLongBuffer = 8;
}  // namespace

TUnZStream::TUnZStream(TStreamRef source, int64_t size, bool skipHeader, bool exactSize)
    : FSrcSt(std::move(source)),
      FBuffer(make_unique_for_overwrite<uint8_t[]>(kUnZBufferSize)),
      FBufferSize(kUnZBufferSize),
      FSkipHeader(skipHeader),
      FSize(size < 0 ? -1 : size),
      FExactSize(exactSize && size >= 0) {
  if (FSrcSt.get() == nullptr) throw std::invalid_argument("TUnZStream: no source");
  FSrcStPos = FSrcSt->Position();
  StartFast();
  if (!FFast) InitZlib();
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

void TUnZStream::StartFast() {
#ifdef PAKMILL_HAVE_ISAL
  // Its 87 KB are not cleared: the initialisation sets what the inflater reads.
  if (!FFast) FFast = std::make_unique_for_overwrite<TFast>();
  isal_inflate_init(&FFast->state);
  // A zlib stream's header is checked here, its Adler-32 trailer by ISA-L.
  FFast->state.crc_flag = FSkipHeader ? ISAL_DEFLATE : ISAL_ZLIB_NO_HDR_VER;
  FFast->headerChecked = FSkipHeader;
  FEnded = false;
#endif
}

int64_t TUnZStream::ReadSource() {
  if (FBufferSize < kLongStreamBuffer && ++FSourceReads > kReadsBeforeLongBuffer) {
    FBuffer = make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kLongStreamBuffer));
    FBufferSize = kLongStreamBuffer;
  }
  return FSrcSt->Read(FBuffer.get(), FBufferSize);
}

// Feeds zlib from the source when its input is used up (a read of 0 bytes feeds nothing).
void TUnZStream::Refill() {
  if (FZlibSt.avail_in != 0) return;
  const int64_t n = ReadSource();
  if (n > 0) {
    FZlibSt.next_in = FBuffer.get();
    FZlibSt.avail_in = static_cast<uInt>(n);
  }
}

int64_t TUnZStream::InflateZlib(uint8_t* out, int64_t room, bool& ended) {
  FZlibSt.next_out = out;
  FZlibSt.avail_out = static_cast<uInt>(room);
  Refill();
  // With the source exhausted and no progress possible zlib answers Z_BUF_ERROR: that is the
  // truncation failure, never a reason to try again.
  const int rc = inflate(&FZlibSt, Z_NO_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END) ThrowZlib(rc);
  ended = rc == Z_STREAM_END;
  return room - FZlibSt.avail_out;
}

#ifdef PAKMILL_HAVE_ISAL
int64_t TUnZStream::InflateFast(uint8_t* out, int64_t room, bool& ended) {
  inflate_state& st = FFast->state;
  st.next_out = out;
  st.avail_out = static_cast<uint32_t>(room);
  for (;;) {
    bool fed = false;
    if (st.avail_in == 0) {
      const int64_t n = ReadSource();
      if (n > 0) {
        st.next_in = FBuffer.get();
        st.avail_in = static_cast<uint32_t>(n);
        fed = true;
      }
    }
    if (!FFast->headerChecked) {
      // Deflate with a 32 KiB window and no preset dictionary: anything else is zlib's.
      if (st.avail_in < 2) return -1;
      const unsigned cmf = st.next_in[0], flg = st.next_in[1];
      if (cmf != 0x78 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) return -1;
      st.next_in += 2;
      st.avail_in -= 2;
      FFast->headerChecked = true;
    }
    const uint32_t inBefore = st.avail_in;
    if (isal_inflate(&st) != ISAL_DECOMP_OK) return -1;
    const int64_t produced = room - st.avail_out;
    if (st.block_state == ISAL_BLOCK_FINISH) {
      ended = true;
      return produced;
    }
    if (produced > 0) return produced;
    if (!fed && st.avail_in == inBefore) return -1;  // no way on: the stream is cut short
  }
}

bool TUnZStream::HaveFastInflater() { return true; }
#else
int64_t TUnZStream::InflateFast(uint8_t*, int64_t, bool&) { return -1; }

bool TUnZStream::HaveFastInflater() { return false; }
#endif

// Inflates again with zlib from the start up to the bytes delivered so far.
void TUnZStream::FallBackToZlib() {
  const int64_t target = FPos;
  FFast.reset();
  FSrcSt->Seek(FSrcStPos, TSeekOrigin::Beginning);
  FSourceReads = 0;
  InitZlib();
  uint8_t scratch[kSkipStep];
  for (int64_t at = 0; at < target;) {
    bool ended = false;
    at += InflateZlib(scratch, std::min(target - at, kSkipStep), ended);
    if (ended && at < target) throw XStreamError(kMsgSeekError);
  }
}

int64_t TUnZStream::Inflate(uint8_t* out, int64_t room, bool& ended) {
  ended = false;
  if (FFast) {
    const int64_t n = InflateFast(out, room, ended);
    if (n >= 0) return n;
    FallBackToZlib();
  }
  return InflateZlib(out, room, ended);
}

// An exact size has been inflated: the deflate stream must end right here.
void TUnZStream::CheckEndsAtSize() {
  uint8_t probe;
  while (!FEnded) {
    bool ended = false;
    if (Inflate(&probe, 1, ended) != 0) {
      throw XStreamError("the deflated data holds more than the " + std::to_string(FSize) +
                         " bytes its header states");
    }
    FEnded = ended;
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
    bool ended = false;
    const int64_t produced = Inflate(out + total, std::min(count - total, kMaxInflateChunk), ended);
    total += produced;
    FPos += produced;
    if (ended) {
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
  FSourceReads = 0;
  if (FFast) {
    StartFast();
  } else {
    InitZlib();
  }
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
