// An entry's bytes on their way through the run, and the one place they come from.
//
// TEntryData holds bytes written once and then read any number of times: in memory up to a
// limit, beyond it in a temporary file (in $TMPDIR, default /tmp, unlinked at once) that is
// gone with the object. It holds an entry's content as read from the archive, and what the
// packer made of it until the writer takes it. What it holds in memory is charged to the buffer
// allowance of the run it was made in (shared/membudget.h): the first kKeptInMemory bytes in
// any case, more only while the allowance has room; when it has none, the data goes to the file.
//
// TEntrySource is where the run gets every entry's content. The reading thread locates an entry
// (TEntrySource::Locate) exactly as opening it by its virtual name would find it, and learns
// from the volume how it is stored; any thread then loads the content (TEntrySource::Load):
// the stored bytes are read with positional reads, inflated in one call where that gives what
// the streaming inflater gives, and by the volume's own inflater otherwise. Whether the content
// is held in memory or goes to a temporary file is decided there, by the limit the caller
// gives. An entry the volume cannot be asked about directly (its name would be resolved
// elsewhere, the volume's stream is not a plain file, ...) is opened by its virtual name on the
// reading thread and read the same way. A failure is kept with the entry and raised when the
// entry is loaded, with the reason of whatever failed.
//
// Thread safety: a TEntryData is written by one thread, then read by one thread at a time;
// streams over spilled data share its file, so one at a time. TEntrySource::Locate runs on the
// thread that owns the registry; Load runs on any thread, on loads of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "pakmill/entrystage.h"
#include "pakmill/zpack.h"
#include "sfs/sfs.h"
#include "shared/membudget.h"
#include "shared/stream.h"
#include "shared/wholeinflate.h"

namespace pakmill {

// No temporary file could be made, or written to the end, for data beyond the memory limit.
// The same text as the system errors on files ("cannot create a temporary file in "/tmp": ...");
// a run that meets it streams the entry instead.
class ESpillError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// The run's total of inflated bytes passed its bound: an archive whose streams inflate to more
// than any honest deflate stream gives (records that point at one stream, many times over) is
// stopped before it fills the disk or the hours.
class EInflateLimitError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// How many bytes the inflaters of one run may still produce, shared by every thread of the run.
class TInflateAllowance {
 public:
  // The bound for an archive of `inputSize` bytes: past deflate's largest ratio (about 1,032 to
  // 1), with room for the headers of small entries. Negative: no bound.
  static int64_t LimitFor(int64_t inputSize);
  explicit TInflateAllowance(int64_t limit) : FLimit(limit) {}
  // Counts `n` more inflated bytes; throws EInflateLimitError once the total passes the bound.
  void Take(int64_t n);
  // The stream `content` of an entry stored as `storage`, its inflated bytes counted (once each,
  // however often they are read again); a stored entry's is returned as it is.
  std::unique_ptr<TStream> Counted(const TSFSEntryStorage& storage, std::unique_ptr<TStream> content);

 private:
  const int64_t FLimit;
  std::atomic<int64_t> FTaken{0};
};

// What an entry's data keeps in memory whatever the run's buffers hold: the many small entries
// are never worth a file each, and their number is bounded by the pipeline.
inline constexpr int64_t kKeptInMemory = int64_t{1} << 20;

class TEntryData {
 public:
  // Empty; up to `memoryLimit` bytes are held in memory, charged to the calling thread's run.
  explicit TEntryData(int64_t memoryLimit);
  // Takes over a buffer of `size` bytes (charged to the calling thread's run).
  TEntryData(TMallocBytes bytes, int64_t size);
  ~TEntryData();
  TEntryData(const TEntryData&) = delete;
  TEntryData& operator=(const TEntryData&) = delete;

  // All of `st` from its current position to the end, or exactly `size` bytes when `size` is
  // not negative (a short read throws EStreamError). Every byte read also goes to `pack`, when
  // given, as it comes (beyond the memory, read where the pack has room for it).
  static std::unique_ptr<TEntryData> Read(TStream& st, int64_t size, int64_t memoryLimit, TEarlyPack* pack = nullptr);

  // Adds bytes at the end: into memory while the limit allows, into the file after that.
  void Append(const void* p, int64_t n);
  // Moves what is held in memory to the temporary file (data that has to wait).
  void MoveToFile();

  // Takes `bytes` of the run's buffer allowance for data about to come (none once in the file):
  // always within kKeptInMemory of the entry, beyond only when it fits; false when refused.
  bool Reserve(int64_t bytes);
  // How many more bytes Reserve would take now (an estimate while other threads take too).
  int64_t Available() const;
  // Adopts a buffer of `size` bytes into empty data (what Reserve took for it is kept).
  void Adopt(TMallocBytes bytes, int64_t size);
  // Gives the last block's unused room back (no more data will come).
  void Trim();

  int64_t Size() const { return FSize; }
  bool InMemory() const { return FFile == nullptr; }
  // The bytes allocated in memory for the data (none once in the file).
  int64_t MemoryBytes() const { return InMemory() ? FCapacity : 0; }
  // All the bytes as one block, when they are in memory in one piece.
  std::optional<std::span<const uint8_t>> Block() const;
  // The bytes from `pos` on, up to `count` of them, copied to `buf` (in memory only).
  int64_t CopyOut(int64_t pos, void* buf, int64_t count) const;
  // Writes all the bytes to `out` at its position.
  void WriteTo(TStream& out) const;
  // A new read-only stream over the data at position 0; must not outlive this object.
  std::unique_ptr<TStream> OpenStream() const;

 private:
  // Blocks that grow geometrically from a few KiB: small entries take little memory, large ones
  // few blocks, and nothing is copied or cleared on the way.
  struct TBlock {
    TMallocBytes bytes;
    int64_t capacity = 0;
    int64_t used = 0;
  };
  // The last block, with room for at least one byte; a new one holds at most `want` bytes when
  // `exact` (the size is known, so no more will come). Nullptr when the allowance has no room
  // for a new block.
  TBlock* Room(int64_t want, bool exact);
  // Gives back what is reserved beyond the blocks' capacity, or all of it.
  void GiveBack(int64_t keep);
  std::vector<TBlock> FBlocks;
  std::vector<int64_t> FBlockStart;    // offset of each block's first byte
  std::unique_ptr<TFileStream> FFile;  // spilled data, or nullptr
  int64_t FMemoryLimit = 0;
  int64_t FSize = 0;
  int64_t FCapacity = 0;  // of the blocks
  std::shared_ptr<TBufferAllowance> FAllowance;  // the run's, or nullptr (no bound)
  int64_t FReserved = 0;  // taken of it: at least FCapacity
};

// A stream that appends everything written to it to a TEntryData (the packer's output).
// When the writer goes, the data's last block is trimmed to what it holds.
class TEntryDataWriter final : public TStream {
 public:
  explicit TEntryDataWriter(TEntryData& data) : FData(data) {}
  ~TEntryDataWriter() override { FData.Trim(); }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;  // only to the end

 private:
  TEntryData& FData;
};

// What the reading thread found out about one entry: enough for any thread to load it.
class TEntryLoad {
 public:
  // Bytes held in memory until the entry is loaded.
  int64_t MemoryBytes() const;
  // The size the entry's progress line shows when a plain run would print it before the data
  // fails (the size is known without reading); -1 otherwise.
  int64_t HeadSize() const { return FHeadSize; }

 private:
  friend class TEntrySource;
  std::optional<TSFSEntryStorage> FStorage;  // read from the volume's stored bytes
  std::unique_ptr<TStream> FStored;          // those bytes, when a worker may read them
  TMallocBytes FBytes;                       // those bytes, read on the reading thread
  int64_t FByteCount = 0;
  std::unique_ptr<TEntryData> FData;         // the content, read on the reading thread
  std::exception_ptr FError;                 // locating or reading failed
  int64_t FHeadSize = -1;
  TInflateAllowance* FAllowance = nullptr;   // the run's, which the inflated bytes count against
};

// An entry's content deflated while it was inflated (TEarlyPack), into data of its own.
// The pack's crew work ends before the data it writes to goes.
struct TEarlyPacked {
  std::unique_ptr<TEntryData> packed;
  std::unique_ptr<TEntryDataWriter> writer;
  std::unique_ptr<TEarlyPack> pack;

  // Finishes the pack (TEarlyPack::Finish: the CRC-32 and `aborted`) and ends its work, after
  // which `packed` holds what it wrote.
  uint32_t Finish(bool& aborted);
};

// An entry's content, loaded: held here (in memory or a temporary file), or read where the
// archive keeps it (an entry stored as it is, in a file that any thread may read).
struct TEntryContent {
  std::unique_ptr<TEntryData> data;  // nullptr when read where it is
  std::unique_ptr<TStream> stream;   // over `data`, or over the stored bytes; at position 0
  // The content deflated as it was inflated, when Load was asked to and it is more than one
  // chunk; the pack is to be finished.
  std::unique_ptr<TEarlyPacked> early;
  // The content as one block, when it is in memory in one piece.
  std::optional<std::span<const uint8_t>> Block() const { return data ? data->Block() : std::nullopt; }
};

class TEntrySource {
 public:
  // `volume` is the input volume, mounted in `registry` as `volumeName`. Every entry's inflated
  // bytes count against `allowance`, which outlives the source.
  TEntrySource(TSFSRegistry& registry, const std::string& volumeName, TSFSVolume& volume,
               TInflateAllowance& allowance);

  // The reading thread: where the content of `job` is and, when only this thread can read it,
  // the content itself (held in memory up to `memoryLimit`). Never throws: a failure is kept in
  // the load.
  TEntryLoad Locate(const TEntryJob& job, int64_t memoryLimit) const;
  // Any thread: the content of a located entry. A compressed one is inflated and held in
  // memory up to `memoryLimit` bytes, in a temporary file beyond; one stored as it is in a file
  // is read there. Throws what failed (the inflater's message, a CRC mismatch, a short entry,
  // "file not found"). With `early` (Fast or Best on a crew), content that the volume's
  // inflater streams is deflated by the crew while it is inflated (TEntryContent::early).
  static TEntryContent Load(TEntryLoad& load, int64_t memoryLimit, const TPackOptions* early = nullptr);

  // The reading thread: the content of `job` as a stream that holds none of it (the volume's
  // inflater over the stored bytes, or the entry opened by name), for an entry too large to be
  // held. Throws what opening it throws.
  std::unique_ptr<TStream> OpenStreaming(const TEntryJob& job) const;

  // A guess at the size of listing entry `index`, for scheduling only: its content's size when
  // recorded, else its stored size.
  int64_t SizeHint(int32_t index) const;

  // Where `job`'s stored bytes are, how they are stored, and the extension of its name (lower
  // case), when the volume tells (the reading thread; never throws). Two entries with equal keys
  // have the same content, and detection and the converters treat them alike: one can be
  // written from what was made of the other.
  struct TShareKey {
    int64_t offset = 0;
    int64_t storedSize = 0;
    int64_t size = 0;
    uint32_t crc = 0;
    uint8_t method = 0;
    bool crcKnown = false;
    std::string ext;
    // Spelt out rather than a defaulted <=>, which the WebAssembly build's standard library
    // cannot make for strings; the same order, member by member.
    bool operator<(const TShareKey& o) const {
      return std::tie(offset, storedSize, size, crc, method, crcKnown, ext) <
             std::tie(o.offset, o.storedSize, o.size, o.crc, o.method, o.crcKnown, o.ext);
    }
    bool operator==(const TShareKey&) const = default;
  };
  std::optional<TShareKey> ShareKey(const TEntryJob& job) const;

 private:
  // How `job` is stored, when it is looked up in the volume directly.
  std::optional<TSFSEntryStorage> Find(const TEntryJob& job) const;

  TSFSRegistry& FRegistry;
  const std::string FVolumeName;
  TSFSVolume& FVolume;
  TInflateAllowance& FAllowance;
  const bool FDirect;  // entries are looked up in FVolume itself
};

}  // namespace pakmill
