/*
 * Implements byte streams over a file, a growable memory buffer and a fixed read-only block.
 * TStream builds Size and the exact-length transfers from Read, Write and Seek, which may move
 * fewer bytes than asked. Failed file operations surface as EFileError with the file's name, and
 * transfers that stop short as EStreamError.
 */
#include "shared/stream.h"

#include <algorithm>
#include <cstring>

#include "shared/errors.h"

namespace pakmill {

// Measures by seeking to the end and back, so the position moves for a moment and nothing else may
// use the stream meanwhile.
int64_t TStream::Size() {
  const int64_t pos = Seek(0, TSeekOrigin::Current);
  const int64_t size = Seek(0, TSeekOrigin::End);
  Seek(pos, TSeekOrigin::Beginning);
  return size;
}

void TStream::ReadBuffer(void* buf, int64_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  // A partial read is continued: if 4 of 10 bytes arrive, the next call asks for 6 at `p` + 4.
  // Zero bytes counts as failure, since the loop would otherwise never end.
  while (count > 0) {
    const int64_t n = Read(p, count);
    if (n <= 0) throw EStreamError(kMsgStreamRead);
    p += n;
    count -= n;
  }
}

// When this throws partway, the bytes already accepted stay written.
void TStream::WriteBuffer(const void* buf, int64_t count) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (count > 0) {
    const int64_t n = Write(p, count);
    if (n <= 0) throw EStreamError(kMsgStreamWrite);
    p += n;
    count -= n;
  }
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& fileName, TMode mode) : FFileName(fileName) {
  platform::TSysError err;
  FFile = platform::OpenFile(fileName, mode == TMode::OpenRead ? platform::TOpenMode::Read : platform::TOpenMode::Create,
                             err);
  if (err) {
    throw EFileError("cannot open file", fileName, err.code == platform::NotAFileError().code ? platform::NotAFileText()
                                                                                              : err.Text());
  }
}

TFileStream::~TFileStream() = default;

// Reports an error that shows only at closing; the destructor has no way to throw one.
void TFileStream::Close(bool durable) {
  if (const platform::TSysError err = FFile.Close(durable)) throw EFileError("cannot write", FFileName, err.Text());
}

int64_t TFileStream::Read(void* buf, int64_t count) {
  const int64_t n = FFile.Read(buf, count);
  if (n < 0) throw EFileError("cannot read", FFileName, platform::LastError().Text());
  return n;
}

int64_t TFileStream::ReadAt(int64_t pos, void* buf, int64_t count) const {
  const int64_t n = platform::ReadAt(FFile.Handle(), buf, count, pos);
  if (n < 0) throw EFileError("cannot read", FFileName, platform::LastError().Text());
  return n;
}

int64_t TFileStream::Write(const void* buf, int64_t count) {
  const int64_t n = FFile.Write(buf, count);
  if (n < 0) throw EFileError("cannot write", FFileName, platform::LastError().Text());
  return n;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t r = FFile.Seek(offset, origin);
  if (r < 0) throw EFileError("cannot seek in", FFileName, platform::LastError().Text());
  return r;
}

// ---- TMemoryStream ----

int64_t TMemoryStream::Read(void* buf, int64_t count) {
  const int64_t size = static_cast<int64_t>(FData.size());
  // Seek may leave the position beyond the end; that reads as end of data and keeps the
  // subtraction below positive.
  if (count <= 0 || FPos >= size) return 0;
  const int64_t n = std::min(count, size - FPos);
  std::memcpy(buf, FData.data() + FPos, static_cast<size_t>(n));
  FPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buf, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPos + count;
  // Writing beyond the end fills the gap with zeros: 3 bytes at position 10 of a 4-byte buffer
  // give size 13, with bytes 4 to 9 zero. Writes inside the buffer overwrite and never shrink it.
  if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPos, buf, static_cast<size_t>(count));
  FPos = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::Beginning ? 0
                       : origin == TSeekOrigin::Current ? FPos
                                                        : static_cast<int64_t>(FData.size());
  // A target before the start lands on 0 instead of failing: offset -5 from position 3 gives 0. A
  // target past the end is kept, and the buffer grows only at the next write.
  FPos = std::max<int64_t>(0, base + offset);
  return FPos;
}

// ---- TFixedMemoryStream ----

int64_t TFixedMemoryStream::Read(void* buf, int64_t count) {
  // Seek here does not clamp, so a negative position is possible and is answered with 0 bytes.
  if (count <= 0 || FPos < 0 || FPos >= FSize) return 0;
  const int64_t n = std::min(count, FSize - FPos);
  std::memcpy(buf, FMemory + FPos, static_cast<size_t>(n));
  FPos += n;
  return n;
}

int64_t TFixedMemoryStream::Write(const void*, int64_t) { throw EStreamError(kMsgStreamWrite); }

int64_t TFixedMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? FPos : FSize;
  FPos = base + offset;
  return FPos;
}

std::vector<uint8_t> ReadAll(TStream& st) {
  st.SetPosition(0);
  const int64_t size = st.Size();
  // Size has put the position back to 0, so the read below starts at the first byte. A negative
  // size becomes an empty result rather than a huge unsigned length.
  std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(0, size)));
  st.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
  return data;
}

}  // namespace pakmill
