// The deflate packer: one entry's data from a source stream into the output as raw deflate
// (ZIP method 8), with the CRC-32 of the source computed on the way. The attempt is abandoned
// as soon as the compressed data would be at least as large as the source, so that the ZIP
// writer stores the entry instead.
//
// Three ways to deflate (TPackMode). The reference one is zlib at level 9: those are the bytes
// every earlier archive has. The other two make other (valid) bytes:
//   Fast  libdeflate at kFastLevel, the lowest level that stays no larger than zlib's 9 over
//         a realistic mix, at a third of its CPU time; the chunks of large entries, which lose
//         a little to their separate windows, at kFastChunkLevel (spread over every core);
//   Best  the smaller of libdeflate's strongest level and zopfli's optimal parsing on blocks of
//         its own choosing (ZopfliDeflateAfter, kBestZopfliIterations), where ZopfliWorthTrying
//         says it may pay; zopfli's chunks refer back into the chunk before them.
// In both, an entry larger than kPackChunkSize is cut into chunks of that size at fixed
// offsets, each deflated on its own (libdeflate keeps no window across calls) and joined into
// one stream; the chunks are deflated on the crew's threads, each chunk's CRC-32 with it (the
// entry's is joined from them), so that the packing thread only reads the source and writes the
// deflated chunks in order. The cuts and the choices depend on the data only, so the bytes are
// the same at any thread count. A source held in memory in one block (TStream::Block) is
// deflated where it is, in every mode, without a copy.
//
// Thread safety: ZPack keeps no state between calls; threads pack at once into streams of
// their own. A TPackCrew is shared by every thread of a run.
//
// Memory: the reference way uses two 64 KiB buffers (one for a source in memory) and one
// deflate state whatever the entry size; the others hold one chunk in and out per thread
// working on it, at most the crew's threads plus one chunks ahead per entry, those on the crew
// charged to the run's buffer allowance (shared/membudget.h); a chunk of a source in memory is
// read where it is. Best's compressors (9 MB each) come from the run's TDeflaterPool, which
// also bounds how many zopfli parses (some 5 MB each while they work) run at once; both are
// charged to the buffer allowance, so that the buffers that can go elsewhere do when the pool
// holds much. All of it is released on every exit path, after the crew's work under way for
// the entry has ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "shared/deflaters.h"
#include "shared/errors.h"
#include "shared/membudget.h"
#include "shared/stream.h"

namespace pakmill {

// A zlib failure (what() is zlib's message text for the code) or "reading error".
class EZPackError final : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

inline constexpr const char kMsgReadingError[] = "reading error";
inline constexpr int64_t kZPackBufferSize = 65536;

enum class TPackMode { Reference, Fast, Best };

inline constexpr int kFastLevel = 6;
inline constexpr int kFastChunkLevel = 7;
inline constexpr int64_t kPackChunkSize = int64_t{1} << 20;
// Rounds of zopfli's cost model for the entries of --best.
inline constexpr int kBestZopfliIterations = 3;

// Threads that deflate chunks for every entry of a run, started on first use. Tasks run in the
// order they were given. At most `held` chunks (by default twice as many as threads) are held
// for the crew at once (queued, deflating, or deflated and not yet taken), each charged to the
// run's buffer allowance: beyond that the entry's own thread deflates its next chunk itself, so
// memory stays bounded however many large entries are packed at the same time.
class TPackCrew {
 public:
  explicit TPackCrew(int threads, int held = 0)
      : FWanted(threads), FCap(held > 0 ? held : 2 * std::max(threads, 1)) {}
  ~TPackCrew();
  TPackCrew(const TPackCrew&) = delete;
  TPackCrew& operator=(const TPackCrew&) = delete;

  // Queues `task` (which must not throw); false when no thread could be had (nothing queued).
  bool Run(std::function<void()> task);
  int Threads() const { return FWanted; }
  // A place for one chunk, false when all are taken; Release gives it back.
  bool TryReserve();
  void Release() { FHeld.fetch_sub(1); }

 private:
  void Work();
  int FWanted;
  int FCap;
  std::atomic<int> FHeld{0};
  bool FStarted = false;
  bool FStop = false;
  std::mutex FMutex;
  std::condition_variable FCv;
  std::deque<std::function<void()>> FTasks;
  std::vector<std::thread> FThreads;
};

// How a run deflates: the mode, the crew for the chunks of large entries (none: one chunk
// after the other on the packing thread, the same bytes), and the pool of strong compressors
// for Best (none: each entry makes its own, for tests).
struct TPackOptions {
  TPackMode mode = TPackMode::Reference;
  TPackCrew* crew = nullptr;
  TDeflaterPool* strong = nullptr;
};

// Joins independently deflated pieces into one raw deflate stream: `piece` (a complete stream
// whose last block is final) loses its final mark and gets an empty stored block, which ends
// it on a byte boundary, so that the next piece can follow. `window`: the data before the
// piece's, which it may refer to. Throws EZPackError when `piece` is not a complete raw deflate
// stream.
void MakeJoinable(std::vector<uint8_t>& piece, std::span<const uint8_t> window = {});

// Deflates `data` in the chunks ZPack would cut it into, on `crew`'s threads when given, and
// returns the joined raw deflate stream (for tests and benchmarks; no size limit).
std::vector<uint8_t> PackChunked(std::span<const uint8_t> data, TPackMode mode, TPackCrew* crew);

// Deflates all of `ss` (read from position 0) into `ds` at its current position. Returns the
// CRC-32 of the source bytes. On return with `aborted` false, `ds` is positioned right after the
// deflate stream; with `aborted` true nothing of the last output step was written, fewer than
// size bytes follow the start position, and the result is of no use.
//
// Throws EZPackError for zlib errors and a negative read count, and EStreamError
// ("Stream read error") when the source delivers a different number of bytes than its size.
uint32_t ZPack(TStream& ds, TStream& ss, bool& aborted, const TPackOptions& options = {});

// Deflates an entry's data in Fast or Best while it is still arriving (being inflated), before
// its end is known (an inflated size the archive does not record): each chunk that more bytes
// are seen to follow is handed to the crew at once, and the deflated chunks go to `ds` in order. Once the data has ended, Finish deflates
// the last chunk and decides as ZPack does; the bytes written and the decision are ZPack's for
// the same data. Data of one chunk or less is never started (Started is false, nothing was
// written): ZPack packs it whole, at the level of a whole entry.
//
// It is a write-only stream of the source bytes (Write appends them). A failure of the deflate
// or of `ds` ends the work and is thrown by Finish, where ZPack would throw it.
//
// Thread safety: one thread writes and finishes; the chunks are deflated on the crew's threads.
// Memory: one chunk being filled, two kept for the next (charged to the run's buffer allowance
// while they wait), and the chunks on the crew as ZPack holds them. The crew's work for the data ends with the object, whatever it has reached.
class TEarlyPack final : public TStream {
 public:
  // `ds` and the crew and pool of `options` outlive the object.
  TEarlyPack(TStream& ds, const TPackOptions& options);
  ~TEarlyPack() override;
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buf, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;  // only to the end
  // Where the next source bytes may be put by a caller that reads them there (at least one
  // byte of room); Added(n) then appends the first n of them.
  std::span<uint8_t> Room();
  void Added(int64_t n);

  // More than one chunk has come: Finish gives the result.
  bool Started() const;
  // For data that has ended (Started() is true): the CRC-32 of the source bytes and `aborted`
  // as ZPack returns them for the same data.
  uint32_t Finish(bool& aborted);

 private:
  struct TState;
  std::unique_ptr<TState> F;
};

}  // namespace pakmill
