// One entry of the input archive, read (and so inflated) once: its size, content detection,
// the converters and the packer all read this copy instead of going back to the archive.
//
// Opening an entry by its virtual name takes its size first, which for a compressed entry of
// unknown size inflates all of it; detection and packing then inflate it again from the start.
// ReadEntryOnce finds the entry exactly as opening by name would, and inflates it one time,
// into memory or, beyond a limit, into a temporary file that is gone when the data is.
//
// Whenever anything about an entry is not the plain case (its name would resolve elsewhere,
// it cannot be found or inflated, it is shorter than its recorded size), ReadEntryOnce gives
// nothing, and the caller takes the ordinary way (open by name) that says what is wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "sfs/sfs.h"
#include "shared/stream.h"
#include "shared/wholeinflate.h"

namespace pakmill {

class TEntryData {
 public:
  // All of `st` from its current position to the end, or exactly `size` bytes when `size` is
  // not negative (a short read throws EStreamError). Up to `memoryLimit` bytes are held in
  // memory; larger data goes to a temporary file.
  static std::unique_ptr<TEntryData> Read(TStream& st, int64_t size, int64_t memoryLimit);
  // Data that is already in memory (tests).
  explicit TEntryData(std::vector<uint8_t> data);
  // Takes over a buffer of `size` bytes.
  TEntryData(TMallocBytes bytes, int64_t size);
  ~TEntryData();
  TEntryData(const TEntryData&) = delete;
  TEntryData& operator=(const TEntryData&) = delete;

  int64_t Size() const { return FSize; }
  bool InMemory() const { return FFile == nullptr; }
  // The bytes from `pos` on, up to `count` of them, copied to `buf` (in memory only).
  int64_t CopyOut(int64_t pos, void* buf, int64_t count) const;
  // A new read-only stream over the data at position 0; must not outlive this object. Streams
  // over spilled data share one file: use one at a time.
  std::unique_ptr<TStream> OpenStream() const;

 private:
  TEntryData() = default;

  // Blocks that grow geometrically from a few KiB: small entries take little memory, large ones
  // few blocks, and nothing is copied or cleared on the way.
  struct TBlock {
    TMallocBytes bytes;
    int64_t capacity = 0;
    int64_t used = 0;
  };
  void Append(const uint8_t* p, int64_t n);
  std::vector<TBlock> FBlocks;
  std::vector<int64_t> FBlockStart;  // offset of each block's first byte
  std::unique_ptr<TFileStream> FFile;  // spilled data, or nullptr
  int64_t FSize = 0;
};

// Where the entries of a run come from: the mounted input volume, looked up the way opening by
// virtual name looks entries up. Created once per run, on the thread that reads the archive.
class TEntryReader {
 public:
  // `volumeName` is the name the run opens entries under; `volume` the input volume. The fast
  // way is off altogether unless the registry resolves `volumeName` to `volume` itself.
  TEntryReader(TSFSRegistry& registry, const std::string& volumeName, TSFSVolume& volume, int64_t memoryLimit);

  // The entry that opening volumeName + "::" + path + name would give, read once; nullptr when
  // that cannot be shown to be the same entry or reading it failed in any way.
  std::unique_ptr<TEntryData> Read(const std::string& path, const std::string& name) const;

  // A compressed entry as it is stored: its bytes, read as the volume's own window reads them,
  // and what the volume's inflater needs to know about them.
  // Storage for bytes that are about to be overwritten: growing it does not clear them first.
  template <class T>
  struct TNoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = TNoInitAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
  };
  using TRawBytes = std::vector<uint8_t, TNoInitAllocator<uint8_t>>;

  struct TStored {
    TRawBytes bytes;
    bool zlibWrapped = false;  // a KVWAD entry's zlib stream, else raw deflate
    int64_t size = -1;         // the recorded size, -1 when only inflating tells
    bool crcKnown = false;     // a ZIP entry's CRC-32, checked when it is inflated
    uint32_t crc = 0;
    std::string crcName;  // path and name, for the mismatch message
    // Where the bytes are in the input file, when it is a plain file: Fetch() reads them there
    // on any thread. kNoFile once they are read (or when only the volume's stream can read them).
    platform::TFileHandle fd = platform::kNoFile;
    int64_t offset = 0;
    int64_t length = 0;
  };
  // For a compressed ZIP or KVWAD entry: its stored bytes, so that another thread can inflate
  // them with Inflate(); nullptr for any other kind of entry, when the stored bytes are above
  // the memory limit, or when the fast way does not apply.
  std::unique_ptr<TStored> ReadStored(const std::string& path, const std::string& name) const;
  // The same without the bytes when Fetch() can read them, so that many entries can be read at
  // once on other threads; otherwise as ReadStored.
  std::unique_ptr<TStored> LocateStored(const std::string& path, const std::string& name) const;
  // Reads the bytes of a located entry with positional reads, as the volume's window would read
  // them; false when the file cannot be read.
  static bool Fetch(TStored& stored);
  // What the volume's inflater makes of those stored bytes (with the same checks); nullptr when
  // inflating fails (the ordinary way then reports it). Safe on any thread.
  static std::unique_ptr<TEntryData> Inflate(const TStored& stored, int64_t memoryLimit);

  // A guess at the entry's size, for scheduling only: the recorded size, or for an entry that is
  // inflated to an unknown size its stored size.
  static int64_t SizeHint(const TSFSFileInfo& f);

  int64_t MemoryLimit() const { return FMemoryLimit; }

 private:
  int32_t Find(const std::string& path, const std::string& name) const;  // -1: not the fast way
  std::unique_ptr<TStored> LocateAt(int32_t index) const;

  const std::string FVolumeName;
  TSFSVolume& FVolume;
  const int64_t FMemoryLimit;
  bool FEnabled = false;
};

}  // namespace pakmill
