// A stream over a byte block that hands out at most a few bytes per Read (7 by default), to
// show readers that take one Read for the whole answer. Seeks behave like TMemoryStream's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shared/stream.h"

namespace pakmill::testsupport {

class TPieceReadStream final : public TStream {
 public:
  explicit TPieceReadStream(std::vector<uint8_t> data, int64_t piece = 7) : FInner(std::move(data)), FPiece(piece) {}

  int64_t Read(void* buf, int64_t count) override { return FInner.Read(buf, std::min(count, FPiece)); }
  int64_t Write(const void* buf, int64_t count) override { return FInner.Write(buf, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner.Seek(offset, origin); }

 private:
  TMemoryStream FInner;
  int64_t FPiece;
};

}  // namespace pakmill::testsupport
