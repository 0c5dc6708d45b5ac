// The resource reader: an archive held in memory, mounted as a temporary volume of the virtual
// file system under a generated unique name, with its resources copied out by name.
//
// Ownership: ReadMemory does not copy the archive block; the mounted volume reads straight out
// of it, so the caller keeps the block alive and unchanged until the reader is closed (FreeWAD,
// the next ReadMemory, or destruction). The reader owns its listing; the registry owns the
// mounted volume and the memory stream over the block, and drops both when the listing goes
// (the volume is temporary). Blocks returned by GetResource belong to the caller.
//
// Warnings go to e_WriteLog (category Warning, with the time of day).
//
// Thread safety: a reader is used by one thread at a time, and so is its registry; readers on
// different registries may run at once (the unit counter is atomic).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sfs/sfs.h"

namespace pakmill {

inline constexpr const char kMsgEmptySubwad[] = "TWADFile.ReadMemory: EMPTY SUBWAD!";

class TWADFile {
 public:
  // A closed reader that mounts in `registry`, which must outlive it.
  explicit TWADFile(TSFSRegistry& registry);
  ~TWADFile();  // closes the reader as FreeWAD does
  TWADFile(const TWADFile&) = delete;
  TWADFile& operator=(const TWADFile&) = delete;

  // Closes, then mounts `Len` bytes at `Data` as a new volume named " -- memwad N -- " (N from
  // the unit counter, which advances for every non-empty block, mounted or not) and keeps its
  // listing. False when the block is empty (with a warning), when no volume factory accepts it,
  // or when the volume gives no listing.
  bool ReadMemory(const void* Data, uint32_t Len);
  bool ReadMemory(std::span<const uint8_t> data);

  // Copies the resource `Name` into `Data` (exactly its size) and sets `Len` to that size.
  // Extensions are ignored on both sides, "\" reads as "/", and a path in `Name` must be the
  // entry's whole directory or a tail of it that starts after a "/"; of several matches the one
  // listed last wins. False (with warnings when LogError is set) when nothing matches or the
  // match cannot be opened; Data and Len are then left as they were. A failure while reading
  // the resource propagates with Data emptied and Len 0, and so does EMemoryBudgetError for a
  // resource larger than the memory budget.
  bool GetResource(std::string_view Name, std::vector<uint8_t>& Data, int32_t& Len, bool LogError = true);

  bool GetIsOpen() const { return !FFileName.empty(); }
  // Frees the listing (which releases the temporary volume) and clears the volume name.
  void FreeWAD();

  const std::string& FileName() const { return FFileName; }
  const TSFSFileList* Listing() const { return FListing.get(); }

 private:
  TSFSRegistry& FRegistry;  // not owned
  std::string FFileName;    // the volume name; empty when closed
  std::unique_ptr<TSFSFileList> FListing;
};

// The string without its last extension: everything before the last "." that comes after the
// last "/" ('a.b.c' -> 'a.b', 'name.' -> 'name', '.cfg' -> ''); unchanged when there is none.
std::string RemoveExt(std::string_view s);

// Start-up of the unit: points the registry's disk look-up at "<exedir>/data".
void WadReaderStartup(TSFSRegistry& registry);

namespace wadreader::internal {
// The number the next in-memory volume gets.
int32_t NextUniqueNumber();
// The volume name for a number: " -- memwad N -- ".
std::string MemWadName(int32_t n);
}  // namespace wadreader::internal

}  // namespace pakmill
