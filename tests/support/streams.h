// Unpleasant streams for reader tests: one that hands out at most 7 bytes per Read (readers must
// loop, not assume whole records), one that fails after a given number of bytes, and a block
// read in pieces of a chosen size that may claim another size than it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/stream.h"

namespace pakmill::testing {

// Reads at most kPiece bytes per call from its source; seeks and writes pass through.
class TShortReadStream final : public TStream {
 public:
  static constexpr int64_t kPiece = 7;
  explicit TShortReadStream(std::vector<uint8_t> data);
  explicit TShortReadStream(TStreamRef source) : FSource(std::move(source)) {}

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override { return FSource->Write(buf, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FSource->Seek(offset, origin); }

 private:
  TStreamRef FSource;
};

// Delivers `data` up to byte `failAt` (a read stops there); a read that starts at or past it
// throws EStreamError ("Stream read error") or, with returnError, returns -1 as a failing disk
// read does. Writes fail.
class TFailingStream final : public TStream {
 public:
  TFailingStream(std::vector<uint8_t> data, int64_t failAt, bool returnError = false)
      : FData(std::move(data)), FFailAt(failAt), FReturnError(returnError) {}

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  int ReadCalls() const { return FReadCalls; }

 private:
  std::vector<uint8_t> FData;
  int64_t FFailAt;
  bool FReturnError;
  int64_t FPos = 0;
  int FReadCalls = 0;
};

// Delivers a block in reads of at most `piece` bytes, counting them, and may report a size other
// than the data it holds (a source that lies about its size, as a damaged archive entry or
// directory would). With FFailRead set, every read returns -1. Writes are swallowed.
class TPieceStream final : public TStream {
 public:
  TPieceStream(std::vector<uint8_t> data, int64_t piece, int64_t reportedSize = -1)
      : FData(std::move(data)),
        FPiece(piece),
        FSize(reportedSize < 0 ? static_cast<int64_t>(FData.size()) : reportedSize) {}

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  int Reads() const { return FReads; }
  bool FFailRead = false;

 private:
  std::vector<uint8_t> FData;
  int64_t FPiece;
  int64_t FSize;
  int64_t FPos = 0;
  int FReads = 0;
};

}  // namespace pakmill::testing
