// The ZIP archive writer: local headers, deflated or stored entry data, the central directory
// and its end record. Names are written as Windows-1251 bytes; a name that is not plain ASCII
// also carries its UTF-8 form in an Info-ZIP Unicode Path extra field. On request (TZipNames::
// Utf8) names are written in UTF-8 instead, with the language-encoding flag (bit 11) set and no
// extra field, for readers that ignore the Unicode Path field. No data descriptors,
// ZIP64, comments, timestamps or file attributes are ever written.
//
// The writer never holds an entry's data whole: it streams through the packer (or a 1 MiB copy
// buffer) and seeks back once per entry to patch the local header. The output stream must
// support seeking back and overwriting. Archives the format cannot hold without ZIP64 are
// refused with EZipLimitError before a truncated field is written.
//
// Thread safety: the functions keep no state; one thread at a time writes a given output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pakmill/console.h"
#include "pakmill/zpack.h"
#include "shared/errors.h"
#include "shared/stream.h"

namespace pakmill {

// The record of one written entry.
struct TFileInfo {
  std::string name;   // as written into the headers (Windows-1251, "/" as separator)
  // The Unicode Path field's name when it is not toUtf8(name): the entry's own UTF-8 name, where
  // `name` has "?" for characters Windows-1251 cannot hold. Empty otherwise.
  std::string unicodeName;
  int64_t pkofs = 0;  // offset of the local header
  int64_t size = 0;   // uncompressed size
  int64_t pksize = 0; // data bytes after the local header (deflated or stored)
  uint32_t crc = 0;   // CRC-32 of the uncompressed data
  uint16_t method = 0;  // 0 stored, 8 deflated
  bool utf8 = false;    // the headers hold the UTF-8 name, flagged by bit 11 (see HeaderName)
  bool converted = false;  // the driver's own: a converter made the data (for the totals)
  // The driver's own, for its observer: the converter's mark ("APNG", "PNG") and the entry's
  // size in the input.
  const char* mark = nullptr;
  int64_t sourceSize = 0;
};

// An archive that would need ZIP64 (sizes or offsets of 4 GiB, more than 65,535 entries, names
// or extra fields longer than 65,535 bytes).
class EZipLimitError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

inline constexpr int64_t kZipMaxEntries = 65535;
inline constexpr int64_t kZipMaxFieldLength = 65535;
// 0xFFFFFFFF itself marks a ZIP64 field, so the largest plain 32-bit value is one less.
inline constexpr int64_t kZipMax32 = 0xFFFFFFFEll;
inline constexpr int64_t kStoreBufferSize = 1048576;

// How names go into the headers: Windows-1251 with a Unicode Path field (the default, and what
// archives have always had), or UTF-8 flagged by bit 11.
enum class TZipNames { Cp1251, Utf8 };

// The name's UTF-8 form: Windows-1251 through uni2wint (0x98 becomes "?"), trailing zero bytes
// removed.
std::string toUtf8(std::string_view name);

// The bytes of the headers' name field: `name`, or for a UTF-8 record its UTF-8 form
// (`unicodeName` when there is one).
std::string HeaderName(const TFileInfo& fi);

// The Unicode Path extra field of `name` (with `unicodeName` as its UTF-8 form when that is not
// empty); empty when the UTF-8 form equals the name.
std::vector<uint8_t> buildUtfExtra(std::string_view name, std::string_view unicodeName = {});

// Appends one entry at the output's current position and leaves the output right after its
// data. With `pack`, a non-empty entry is deflated, and stored instead (rewritten in place)
// when deflating does not make it smaller; a stored entry prints "(S) " on the console.
// The source must deliver exactly its size in bytes from position 0 ("Stream read error"
// otherwise). Nothing is caught here: failures leave the output partly written. `unicodeName`
// becomes the record's (see TFileInfo). `packing` chooses the deflater.
TFileInfo ZipOne(TStream& out, const std::string& name, TStream& src, bool pack, TConsole& console,
                 std::string_view unicodeName = {}, TZipNames names = TZipNames::Cp1251,
                 const TPackOptions& packing = {});

// The local header of the entry ZipOne(out, name, src, true, console) writes when deflating
// pays, for data that was already deflated (by ZPack, elsewhere): `size` bytes whose CRC-32 is
// `crc` became `packedSize` bytes, fewer than `size`, which the caller writes right after the
// header. The same checks, the same bytes; the header is written complete instead of patched.
TFileInfo ZipPackedHeader(TStream& out, const std::string& name, int64_t size, uint32_t crc, int64_t packedSize,
                          std::string_view unicodeName = {}, TZipNames names = TZipNames::Cp1251);

// The central directory and the end record for `files`, in order, to be written at `offset`.
// Throws EZipLimitError for an archive that would need ZIP64, so a run can find that out
// before it reports success.
std::vector<uint8_t> CentralDirectory(int64_t offset, std::span<const TFileInfo> files);

// Appends CentralDirectory(out.Position(), files).
void WriteCentralDir(TStream& out, std::span<const TFileInfo> files);

// The output as the entries are written to it: a write that would take the archive past the
// largest offset a ZIP without ZIP64 can record fails at once (EZipLimitError), instead of
// gigabytes later at the central directory. Reads and seeks go to `out` unchanged.
class TZipOutput final : public TStream {
 public:
  explicit TZipOutput(TStream& out) : FOut(out), FPos(out.Position()) {}
  int64_t Read(void* buf, int64_t count) override;
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  TStream& FOut;
  int64_t FPos;
};

namespace internal {
// The limit checks, shared with the driver so a run can refuse an oversized archive early.
void CheckEntryCount(int64_t count);
}  // namespace internal

}  // namespace pakmill
