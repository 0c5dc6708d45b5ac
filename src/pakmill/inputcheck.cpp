/*
 * Reads the first six bytes of a file and picks the message from the most specific finding to the
 * least: unreadable, empty, a lump archive, a KVWAD of another version, a known format that failed
 * to mount, and finally anything else. Directories have a check of their own, which returns
 * nothing for other names.
 */
#include "pakmill/inputcheck.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "platform/platform.h"
#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

namespace {

bool StartsWith(const uint8_t* head, int64_t got, std::string_view sig) {
  // The length test comes first, so a three-byte file cannot match a four-byte signature and the
  // zero filling of the buffer is not compared.
  return got >= static_cast<int64_t>(sig.size()) && std::memcmp(head, sig.data(), sig.size()) == 0;
}

// The format a file's first bytes announce, when it is one pakmill reads.
const char* AnnouncedFormat(const uint8_t* head, int64_t got) {
  if (StartsWith(head, got, "KVWAD")) return "KVWAD";
  if (StartsWith(head, got, "PK\x03\x04") || StartsWith(head, got, std::string_view("PK\x05\x06", 4))) return "ZIP";
  if (StartsWith(head, got, "PACK")) return "PACK";
  if (StartsWith(head, got, "SPAK")) return "SPAK";
  return nullptr;
}

}  // namespace

std::optional<std::string> DirectoryInputMessage(const std::string& fileName) {
  if (!platform::IsDirectory(fileName)) return std::nullopt;
  return Quoted(fileName) + " is a directory, not an archive file";
}

std::string UnrecognisedInputMessage(const std::string& fileName) {
  const std::string readable = std::string("; pakmill reads ") + kReadableFormats;
  uint8_t head[6] = {};
  int64_t got = 0;
  try {
    TFileStream file(fileName, TFileStream::TMode::OpenRead);
    got = file.Read(head, sizeof head);
  } catch (const std::exception&) {
    return Quoted(fileName) + " cannot be read" + readable;
  }
  if (got == 0) return Quoted(fileName) + " is empty" + readable;
  if (StartsWith(head, got, "IWAD") || StartsWith(head, got, "PWAD")) {
    return Quoted(fileName) + (head[0] == 'I' ? " is an IWAD" : " is a PWAD") + " lump archive" + readable;
  }
  // Needs all six bytes: a file holding just "KVWAD" has a zero from the initialiser in head[5]
  // and would be reported as version 0. It falls through to the damaged-archive message instead,
  // as version 1 does.
  if (StartsWith(head, got, "KVWAD") && got == 6 && head[5] != 1) {
    return Quoted(fileName) + " is a KVWAD archive of version " + std::to_string(head[5]) +
           "; pakmill reads version 1";
  }
  if (const char* format = AnnouncedFormat(head, got)) {
    return Quoted(fileName) + " starts as a " + format +
           " archive, but its directory cannot be read (the file is damaged or cut short)";
  }
  return Quoted(fileName) + " is not an archive pakmill reads; it reads " + kReadableFormats;
}

}  // namespace pakmill
