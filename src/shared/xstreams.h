// Read-only stream adapters: a window on a byte range of another stream, a read-only stream over
// a memory block that belongs to someone else, and an inflater that makes a zlib or raw deflate
// stream look seekable. The counted window, which needs the volume registry, lives in sfs/sfs.h.
//
// Thread safety: each stream is used by one thread at a time. Windows that share a source move
// its position before every read, so all of them and the source belong to one thread together;
// the same holds for an inflater and its source.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

class XStreamError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

inline constexpr const char kMsgReadOnlyStream[] = "can't write to read-only stream";
inline constexpr const char kMsgInvalidRead[] = "invalid Read() call";
inline constexpr const char kMsgInvalidSeek[] = "invalid Seek() call";
inline constexpr const char kMsgSeekError[] = "seek error";

// Read-only view of [start, start + size) of a source. Repositions the source before every
// read, so several windows may share one source. Owns the source only if given a unique_ptr.
// A start below 0 means the source's current position; a size below 0 means 0.
class TSFSPartialStream : public TStream {
 public:
  TSFSPartialStream(TStreamRef source, int64_t start, int64_t size);

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void*, int64_t) override { throw XStreamError(kMsgReadOnlyStream); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;  // clamps to [0, FSize]
  // The window of the source's block, when the source has one that covers the window.
  std::optional<std::span<const uint8_t>> Block() const override;

  TStream& Source() const { return *FSource; }

 protected:
  // Frees an owned source now rather than at the end of the base destructor (the counted window
  // must let go of the volume's stream before it can release the volume).
  void DropSource();

  TStreamRef FSource;  // FKillSource == FSource.Owns()
  int64_t FCurrentPos = 0;
  int64_t FStartPos;
  int64_t FSize;
};

// Read-only stream over a block it does not copy. Frees the block on destruction only when told
// to (the block must then come from std::malloc).
class TSFSMemoryStreamRO final : public TFixedMemoryStream {
 public:
  TSFSMemoryStreamRO(const void* mem, int32_t size, bool freeMem = false);
  ~TSFSMemoryStreamRO() override;
  int64_t Write(const void*, int64_t) override { throw XStreamError(kMsgReadOnlyStream); }

 private:
  bool FFreeMem;
  const void* FMem;
};

// Inflates a zlib (header and Adler-32 trailer) or raw deflate stream on the fly. The compressed
// data begins at the source's position at construction. Seeks are recorded and carried out at
// the next read (forward by inflating and discarding, backward by a restart from the beginning).
// `size` is the inflated size when the caller knows it, else -1. A known size is an upper
// limit: reading stops there even if the deflate stream goes on, and a stream that ends earlier
// corrects the size down. With `exactSize` (a size that a header states, which the data must
// match) either case is a failure instead, raised by the read that reaches the difference.
//
// Where the build has ISA-L, its inflater (several times zlib's speed) does the work for raw
// streams and for zlib streams with the usual 32 KiB window. The bytes are the same; what a
// stream does wrong is always told by zlib: at ISA-L's first complaint the stream starts over
// with zlib, which inflates up to the same place and goes on from there, failing where and as
// it fails.
class TUnZStream final : public TStream {
 public:
  TUnZStream(TStreamRef source, int64_t size, bool skipHeader, bool exactSize = false);
  ~TUnZStream() override;

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void*, int64_t) override { throw XStreamError(kMsgReadOnlyStream); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  int64_t KnownSize() const { return FSize; }  // -1 while not learnt
  // Whether ISA-L inflates this stream, and whether the build has ISA-L (for tests).
  bool FastInflater() const { return FFast != nullptr; }
  static bool HaveFastInflater();

 private:
  struct TFast;  // ISA-L's state, where the build has it
  void InitZlib();
  int64_t ReadBuf(void* buf, int64_t count);
  // Inflates into `out` (up to `room` bytes, at least one): the bytes made, with `ended` set
  // when the deflate stream ended. Throws zlib's failure.
  int64_t Inflate(uint8_t* out, int64_t room, bool& ended);
  int64_t InflateZlib(uint8_t* out, int64_t room, bool& ended);
  // ISA-L's step; -1 when it cannot go on (zlib takes over then).
  int64_t InflateFast(uint8_t* out, int64_t room, bool& ended);
  void StartFast();
  void FallBackToZlib();
  void FixPos();
  void Reset();
  void DetermineSize();
  // The next bytes of the source into the buffer; 0 at its end.
  int64_t ReadSource();
  void Refill();
  void CheckEndsAtSize();

  TStreamRef FSrcSt;  // FKillSrc == FSrcSt.Owns()
  z_stream FZlibSt{};
  std::unique_ptr<TFast> FFast;
  std::unique_ptr<uint8_t[]> FBuffer;  // FBufferSize bytes
  int64_t FBufferSize;
  int FSourceReads = 0;  // since the last (re)start
  int64_t FPos = 0;
  bool FSkipHeader;
  int64_t FSize;
  int64_t FSrcStPos = 0;
  int64_t FSkipToPos = -1;
  bool FZlibReady = false;
  bool FExactSize;
  bool FEnded = false;  // the deflate stream has ended since the last (re)start
};

inline constexpr int kUnZBufferSize = 32768;

}  // namespace pakmill
