#include "shared/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/errors.h"

namespace pakmill {

int64_t TStream::Size() {
  const int64_t pos = Seek(0, TSeekOrigin::Current);
  const int64_t size = Seek(0, TSeekOrigin::End);
  Seek(pos, TSeekOrigin::Beginning);
  return size;
}

void TStream::ReadBuffer(void* buf, int64_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    const int64_t n = Read(p, count);
    if (n <= 0) throw EStreamError(kMsgStreamRead);
    p += n;
    count -= n;
  }
}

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
  const int flags = mode == TMode::OpenRead ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
  do {
    FFd = ::open(fileName.c_str(), flags | O_CLOEXEC, 0666);
  } while (FFd < 0 && errno == EINTR);
  if (FFd < 0) {
    throw EPakmillError("cannot open file \"" + fileName + "\": " + std::strerror(errno));
  }
  if (mode == TMode::OpenRead) {
    struct stat sb {};
    if (::fstat(FFd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
      ::close(FFd);
      FFd = -1;
      throw EPakmillError("cannot open file \"" + fileName + "\": " + std::strerror(EISDIR));
    }
  }
}

TFileStream::~TFileStream() {
  if (FFd >= 0) ::close(FFd);
}

void TFileStream::Close() {
  if (FFd < 0) return;
  const int fd = FFd;
  FFd = -1;
  if (::close(fd) != 0) throw EStreamError(kMsgStreamWrite);
}

int64_t TFileStream::Read(void* buf, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(FFd, buf, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

int64_t TFileStream::ReadAt(int64_t pos, void* buf, int64_t count) const {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(FFd, buf, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)), static_cast<off_t>(pos));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

int64_t TFileStream::Write(const void* buf, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::write(FFd, buf, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
                     : origin == TSeekOrigin::Current ? SEEK_CUR
                                                      : SEEK_END;
  const off_t r = ::lseek(FFd, static_cast<off_t>(offset), whence);
  if (r < 0) throw EStreamError("Stream seek error");
  return r;
}

// ---- TMemoryStream ----

int64_t TMemoryStream::Read(void* buf, int64_t count) {
  const int64_t size = static_cast<int64_t>(FData.size());
  if (count <= 0 || FPos >= size) return 0;
  const int64_t n = std::min(count, size - FPos);
  std::memcpy(buf, FData.data() + FPos, static_cast<size_t>(n));
  FPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buf, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPos + count;
  if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPos, buf, static_cast<size_t>(count));
  FPos = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::Beginning ? 0
                       : origin == TSeekOrigin::Current ? FPos
                                                        : static_cast<int64_t>(FData.size());
  FPos = std::max<int64_t>(0, base + offset);
  return FPos;
}

// ---- TFixedMemoryStream ----

int64_t TFixedMemoryStream::Read(void* buf, int64_t count) {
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
  std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(0, size)));
  st.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
  return data;
}

}  // namespace pakmill
