// Read-back check of a finished archive: the archive is mounted with our own ZIP reader and every
// entry is inflated and compared with the size and CRC-32 recorded when it was written.
//
// Thread safety: the check mounts the archive in a registry of its own; one thread.
#pragma once

#include <span>

#include "pakmill/zipwriter.h"
#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

class EVerifyError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// Throws EVerifyError naming the first entry that does not match (or the reader's own failure).
// `zip` is read from 0 to its end; its position afterwards is unspecified.
void VerifyZip(TStream& zip, std::span<const TFileInfo> files);

}  // namespace pakmill
