// Seekable byte streams: the interface every reader and writer of pakmill works on, and the
// platform kinds (disk files, growable memory, a fixed block).
//
// Ownership: whoever creates a stream frees it; TStreamRef holds a source that is either owned
// (a unique_ptr handed over) or borrowed (a reference that must outlive the holder).
//
// Thread safety: a stream is used by one thread at a time, and so is a stream that reads or
// writes it. The one call that may run on many threads at once is TFileStream::ReadAt, which
// leaves the position alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pakmill {

using TSeekOrigin = platform::TSeekOrigin;  // the file's and the stream's seeks count alike

// A seekable byte stream with signed 64-bit positions. Read may return fewer bytes than asked
// (0 at the end); ReadBuffer/WriteBuffer move exactly `count` bytes or throw EStreamError.
class TStream {
 public:
  virtual ~TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual int64_t Read(void* buf, int64_t count) = 0;
  virtual int64_t Write(const void* buf, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::Beginning); }
  int64_t Size();  // remember the position, seek to the end, seek back
  // All the stream's bytes, from position 0 to its size, as one block in memory, when the stream
  // holds them so: what reading it from the start gives, without the copy. The block lasts as
  // long as the stream and whatever it reads from, unchanged while nobody writes.
  virtual std::optional<std::span<const uint8_t>> Block() const { return std::nullopt; }

  void ReadBuffer(void* buf, int64_t count);         // short read: EStreamError(kMsgStreamRead)
  void WriteBuffer(const void* buf, int64_t count);  // short write: EStreamError(kMsgStreamWrite)

 protected:
  TStream() = default;
};

// An owned or a borrowed source, instead of a raw pointer plus a "kill" flag.
class TStreamRef {
 public:
  TStreamRef(TStream& borrowed) : FPtr(&borrowed) {}  // NOLINT: implicit by design
  TStreamRef(std::unique_ptr<TStream> owned)          // NOLINT: implicit by design
      : FOwned(std::move(owned)), FPtr(FOwned.get()) {}
  TStream* operator->() const { return FPtr; }
  TStream& operator*() const { return *FPtr; }
  TStream* get() const { return FPtr; }
  bool Owns() const { return FOwned != nullptr; }

 private:
  std::unique_ptr<TStream> FOwned;  // declared before FPtr, so it is initialised first
  TStream* FPtr;
};

// A disk file. Open modes: read-only (other readers and writers may share the file), or create
// (truncating an existing file) for reading and writing.
// A failing system call throws EFileError naming the file and giving the system's reason; a
// short read is no failure.
class TFileStream final : public TStream {
 public:
  enum class TMode { OpenRead, Create };
  // Throws EFileError with the system's message and the file name when the file cannot be
  // opened; a pipe, a terminal or a socket is refused as input (platform::OpenFile).
  TFileStream(const std::string& fileName, TMode mode);
  // Takes over a file opened another way (a temporary file); `fileName` is the name messages
  // give it.
  TFileStream(std::string fileName, platform::TFile file) : FFileName(std::move(fileName)), FFile(std::move(file)) {}
  ~TFileStream() override;

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  // Up to `count` bytes at `pos`, without moving the position (0 at the end); a failure throws
  // as Read does. Any number of threads may call it at once.
  int64_t ReadAt(int64_t pos, void* buf, int64_t count) const;

  const std::string& FileName() const { return FFileName; }
  platform::TFileHandle Handle() const { return FFile.Handle(); }
  platform::TFile& File() { return FFile; }
  // Makes the data durable when `durable`, and closes; throws EFileError for a failure (a full
  // disk may only show up here).
  void Close(bool durable = false);

 private:
  std::string FFileName;
  platform::TFile FFile;
};

// A growable memory stream (converter results). Seeking past the end is allowed; a later write
// there fills the gap with zeros.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> data) : FData(std::move(data)) {}

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  const std::vector<uint8_t>& Data() const { return FData; }
  std::vector<uint8_t>& Data() { return FData; }
  std::optional<std::span<const uint8_t>> Block() const override { return std::span<const uint8_t>(FData); }

 private:
  std::vector<uint8_t> FData;
  int64_t FPos = 0;
};

// A fixed-size stream over a block it does not allocate: reads, seeks (without clamping) and
// reports the given size; writes are refused by subclasses that are read-only.
class TFixedMemoryStream : public TStream {
 public:
  TFixedMemoryStream(const void* mem, int64_t size) : FMemory(static_cast<const uint8_t*>(mem)), FSize(size) {}

  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override;  // fails: the block is not ours to change
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  std::optional<std::span<const uint8_t>> Block() const override {
    if (FSize < 0 || (FMemory == nullptr && FSize > 0)) return std::nullopt;
    return std::span<const uint8_t>(FMemory, static_cast<size_t>(FSize));
  }

 protected:
  const uint8_t* FMemory;
  int64_t FSize;
  int64_t FPos = 0;
};

// Reads the whole stream from position 0 (read-buffer semantics: a short read throws).
std::vector<uint8_t> ReadAll(TStream& st);

}  // namespace pakmill
