// The ZIP/KVWAD volume reader: one factory that recognises ZIP archives (a local header or the
// end record of an empty archive at offset 0) and legacy KVWAD archives ("KVWAD", version 1),
// one volume class whose directory reading depends on the kind, and the entry class shared by
// both. The ZIP directory reader lives in zipdir.cpp, the KVWAD one in kvwaddir.cpp.
//
// Ownership: the factory builds volumes for the registry; a volume reads the stream the registry
// owns (never owns it) and owns its entries; a stream returned by OpenFileByIndex belongs to the
// caller and reads the volume's stream through a window, so any number may be open at once.
//
// Thread safety: as sfs.h says for every volume: a volume and the streams it hands out are used
// by one thread at a time, except the positional streams of OpenStored; the factory holds no
// state and may be asked from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sfs/sfs.h"

namespace pakmill {

enum TSFSZipVolumeType : uint8_t { sfszvNone = 0, sfszvZIP = 1, sfszvKVWAD = 2 };

// Storage methods of an entry.
inline constexpr uint8_t kZipMethodStored = 0;
inline constexpr uint8_t kZipMethodDeflate = 8;   // raw deflate (ZIP)
inline constexpr uint8_t kZipMethodZlib = 255;    // zlib stream with header (KVWAD)

class TSFSZipFileInfo final : public TSFSFileInfo {
 public:
  using TSFSFileInfo::TSFSFileInfo;

  uint8_t FMethod = kZipMethodStored;
  int64_t FPackSz = 0;  // number of stored bytes
  // CRC-32 of the content from the ZIP headers; checked while the entry is read sequentially.
  // KVWAD entries have none (zlib's Adler-32 checks them), nor has a scanned ZIP entry whose
  // local header defers its CRC to a data descriptor.
  uint32_t FCrc = 0;
  bool FCrcKnown = false;
};

class TSFSZipVolume final : public TSFSVolume {
 public:
  TSFSZipVolume(std::string fileName, TStream* st, TSFSZipVolumeType type)
      : TSFSVolume(std::move(fileName), st), FType(type) {}

  void ReadDirectory() override;
  std::unique_ptr<TStream> OpenFileByIndex(int32_t index) override;
  std::optional<TSFSEntryStorage> EntryStorage(int32_t index) override;

  TSFSZipVolumeType FType;
};

class TSFSZipVolumeFactory final : public TSFSVolumeFactory {
 public:
  bool IsMyVolumePrefix(std::string_view prefix) override;  // "zip", "pk3", "kvz", "kvwad", "kvzip"
  // A ZIP or KVWAD volume that has read its directory, or nullptr for another kind of stream;
  // throws for a stream shorter than 4 bytes and for a directory that cannot be read.
  std::unique_ptr<TSFSVolume> Produce(std::string_view prefix, const std::string& fileName, TStream& st) override;
};

// ---- The two directory readers (called by TSFSZipVolume::ReadDirectory) ----

// True when the stream holds a KVWAD header: at least 10 bytes, "KVWAD" and version 1.
// Leaves the stream where it was.
bool KvwadCheckMagic(TStream& st);
// Reads the records of a KVWAD archive; the volume's stream is at 0. A directory that runs past
// the end of the stream fails with "Stream read error".
void KvwadReadDirectory(TSFSZipVolume& vol);

// The 26 bytes after a local file header's signature.
struct TZLocalFileHeader {
  uint8_t Version = 0;
  uint8_t HostOS = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t Time = 0;
  uint32_t CRC = 0;
  uint32_t PackSz = 0;
  uint32_t UnpackSz = 0;
  uint16_t FNameSz = 0;
  uint16_t LocalExtraSz = 0;
};
inline constexpr int kZLocalFileHeaderSize = 26;

void ReadLFH(TStream& st, TZLocalFileHeader& hdr);
// Lists a ZIP archive through its central directory, or by scanning local headers from the
// start when there is none; fails with "Stream read error" on a structure cut off by the end of
// the stream and with ESFSError for an entry whose sizes cannot be known.
void ZipReadDirectory(TSFSZipVolume& vol);

namespace sfs::internal {

// Wraps an entry's stream and checks the CRC-32 of a sequential read from position 0 to
// `size`; at the end, a mismatch throws XStreamError("CRC mismatch in <name>"). A read that
// does not continue the sequence stops the check until the next read from position 0.
std::unique_ptr<TStream> MakeCrcCheckStream(std::unique_ptr<TStream> inner, int64_t size, uint32_t crc,
                                            std::string name);

}  // namespace sfs::internal

}  // namespace pakmill
