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
#include <span>
#include <string>
#include <vector>

#include "sfs/sfs.h"
#include "shared/stream.h"

namespace pakmill {

class TEntryData {
 public:
  // All of `st` from its current position to the end, or exactly `size` bytes when `size` is
  // not negative (a short read throws EStreamError). Up to `memoryLimit` bytes are held in
  // memory; larger data goes to a temporary file.
  static std::unique_ptr<TEntryData> Read(TStream& st, int64_t size, int64_t memoryLimit);
  // Data that is already in memory (tests).
  explicit TEntryData(std::vector<uint8_t> data);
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
    std::unique_ptr<uint8_t[]> bytes;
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

  // A guess at the entry's size, for scheduling only: the recorded size, or for an entry that is
  // inflated to an unknown size its stored size.
  static int64_t SizeHint(const TSFSFileInfo& f);

 private:
  const std::string FVolumeName;
  TSFSVolume& FVolume;
  const int64_t FMemoryLimit;
  bool FEnabled = false;
};

}  // namespace pakmill
