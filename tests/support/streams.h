// Unpleasant streams for reader tests: one that hands out at most 7 bytes per Read (readers must
// loop, not assume whole records), and one that fails after a given number of bytes.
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

}  // namespace pakmill::testing
