// The PACK/SPAK volume reader: plain containers with a 12-byte header ("PACK" or "SPAK", the
// directory offset and length), a directory of fixed-size records (64 bytes with a 56-byte name,
// or 128 bytes with a 120-byte name) and the entries' data stored as they are.
//
// Ownership: the factory builds volumes for the registry; a volume reads the stream the registry
// owns and owns its entries; a stream returned by OpenFileByIndex belongs to the caller and is a
// window on the volume's stream.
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

enum TSFSPackVolumeType : uint8_t { sfspvNone = 0, sfspvPAK = 1, sfspvSIN = 2 };

class TSFSPackVolume final : public TSFSVolume {
 public:
  TSFSPackVolume(std::string fileName, TStream* st, TSFSPackVolumeType type)
      : TSFSVolume(std::move(fileName), st), FType(type) {}

  // Fails with "invalid archive" for a volume of neither kind, and with "Stream read error"
  // for a directory that runs past the end of the stream.
  void ReadDirectory() override;

  TSFSPackVolumeType FType;
};

class TSFSPackVolumeFactory final : public TSFSVolumeFactory {
 public:
  bool IsMyVolumePrefix(std::string_view prefix) override;  // "pak", "sin"
  // A PACK/SPAK volume that has read its directory; nullptr for a PACK/SPAK header whose
  // directory does not fit the stream; throws "invalid archive" for any other magic and
  // "Stream read error" for a stream shorter than the header. `st` is left at 0.
  std::unique_ptr<TSFSVolume> Produce(std::string_view prefix, const std::string& fileName, TStream& st) override;
};

}  // namespace pakmill
