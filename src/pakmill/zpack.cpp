#include "pakmill/zpack.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "shared/checksum.h"
#include "platform/platform.h"
#include "shared/compat.h"
#include "shared/deflaters.h"
#include "shared/membudget.h"
#include "shared/xstreams.h"

namespace pakmill {

namespace {

// The source's bytes where it holds them in memory, when they are all of its `size` bytes;
// otherwise it is read.
std::optional<std::span<const uint8_t>> WholeBlock(const TStream& ss, int64_t size) {
  std::optional<std::span<const uint8_t>> block = ss.Block();
  if (block && static_cast<int64_t>(block->size()) != size) block.reset();
  return block;
}

// Owns an initialised deflate state; deflateEnd runs on every exit path.
class TDeflater {
 public:
  TDeflater() {
    // Raw deflate (no zlib header/trailer), 32 KiB window, the largest hash memory.
    const int rc = deflateInit2(&FStrm, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw EZPackError(zError(rc));
  }
  ~TDeflater() { deflateEnd(&FStrm); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  z_stream& operator*() { return FStrm; }

 private:
  z_stream FStrm{};
};

uint32_t ZPackReference(TStream& ds, TStream& ss, bool& aborted) {
  aborted = false;
  uint32_t crc = 0;
  std::unique_ptr<uint8_t[]> inBuf;
  const auto outBuf = make_unique_for_overwrite<uint8_t[]>(kZPackBufferSize);
  ss.SetPosition(0);
  const int64_t srcSize = ss.Size();
  int64_t written = 0;  // output position minus the start position
  int64_t totalRead = 0;

  TDeflater deflater;
  z_stream& strm = *deflater;
  strm.next_out = outBuf.get();
  strm.avail_out = static_cast<uInt>(kZPackBufferSize);

  // Flushes the output buffer after every deflate call, testing the size first: an entry that
  // would not end up smaller than its source is abandoned (at least as large, not larger).
  auto outputStep = [&]() -> bool {
    const int64_t pending = kZPackBufferSize - strm.avail_out;
    if (pending == 0) return true;
    if (written + pending >= srcSize) {
      aborted = true;
      return false;
    }
    ds.WriteBuffer(outBuf.get(), pending);
    written += pending;
    strm.next_out = outBuf.get();
    strm.avail_out = static_cast<uInt>(kZPackBufferSize);
    return true;
  };

  // A source held in memory is deflated where it is, in the same pieces.
  const std::optional<std::span<const uint8_t>> block = WholeBlock(ss, srcSize);
  if (!block) inBuf = make_unique_for_overwrite<uint8_t[]>(kZPackBufferSize);
  for (;;) {
    uint8_t* piece = inBuf.get();
    int64_t n;
    if (block) {
      n = std::min(kZPackBufferSize, srcSize - totalRead);
      piece = const_cast<uint8_t*>(block->data()) + totalRead;  // zlib does not write its input
    } else {
      n = ss.Read(inBuf.get(), kZPackBufferSize);
    }
    if (n < 0) throw EZPackError(kMsgReadingError);
    if (n == 0) break;
    totalRead += n;
    if (totalRead > srcSize) throw EStreamError(kMsgStreamRead);
    crc = Crc32(crc, piece, static_cast<size_t>(n));
    strm.next_in = piece;
    strm.avail_in = static_cast<uInt>(n);
    while (strm.avail_in > 0) {
      const int rc = deflate(&strm, Z_NO_FLUSH);
      if (rc != Z_OK) throw EZPackError(zError(rc));
      if (!outputStep()) return crc;
    }
  }
  // A source that delivers fewer (or more) bytes than its size would get an entry whose header
  // does not describe its data: refuse it like the stored copy does.
  if (totalRead != srcSize) throw EStreamError(kMsgStreamRead);

  int rc;
  do {
    strm.next_in = Z_NULL;
    strm.avail_in = 0;
    rc = deflate(&strm, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END) throw EZPackError(zError(rc));
    if (!outputStep()) return crc;
  } while (rc != Z_STREAM_END);
  return crc;
}


// ---- the other modes: libdeflate (and zopfli) on whole chunks ----

// One compressor per thread and level of --fast, kept for the thread's life: a run deflates
// thousands of chunks. (Those of --best, megabytes each, come from the run's pool.)
TLibDeflater& ThreadCompressor(int level) {
  thread_local std::unique_ptr<TLibDeflater> compressors[kFastChunkLevel + 1];
  std::unique_ptr<TLibDeflater>& c = compressors[level];
  if (!c) c = std::make_unique<TLibDeflater>(level);
  return *c;
}

// Owns an initialised raw inflate state.
class TInflater {
 public:
  TInflater() {
    const int rc = inflateInit2(&FStrm, -15);
    if (rc != Z_OK) throw EZPackError(zError(rc));
  }
  ~TInflater() { inflateEnd(&FStrm); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  z_stream& operator*() { return FStrm; }

 private:
  z_stream FStrm{};
};

struct TChunk {
  // `inSize` bytes: the window (Best only), then the chunk's own bytes; `owned`, or where the
  // source holds them.
  const uint8_t* in = nullptr;
  size_t inSize = 0;
  size_t start = 0;  // where the chunk's own bytes begin in `in`
  size_t size = 0;   // the chunk's own bytes
  std::unique_ptr<uint8_t[]> owned;  // not cleared before they are read into
  std::vector<uint8_t> out;
  uint32_t crc = 0;    // of the chunk's own bytes, summed where the chunk is deflated
  bool keepIn = false;  // `owned` is kept after the deflate, for the next chunk
  bool whole = false;  // the entire entry: the size limit applies
  bool last = false;
  size_t limit = 0;    // whole only: the most the deflated data may take
  bool fits = true;    // whole only: it took at most `limit`
  bool done = false;
  std::atomic<bool> cancelled{false};
  std::exception_ptr error;
  TPackCrew* reservedOn = nullptr;  // the crew whose place this chunk holds until it is freed
  std::shared_ptr<TBufferAllowance> charged;  // the allowance its buffers are charged to, if any

  TChunk() = default;
  TChunk(const TChunk&) = delete;
  TChunk& operator=(const TChunk&) = delete;
  ~TChunk() { Unreserve(); }

  // A place on `crew`, false when all are taken. Its buffers are charged to `buffers`
  // (nullptr: no bound) whether they fit or not: the crew's places are few, and the entry data
  // that shares the allowance has a file to go to.
  bool Reserve(TPackCrew& crew, const std::shared_ptr<TBufferAllowance>& buffers) {
    if (!crew.TryReserve()) return false;
    if (buffers) buffers->Take(kChunkCharge);
    reservedOn = &crew;
    charged = buffers;
    return true;
  }
  void Unreserve() {
    if (reservedOn != nullptr) reservedOn->Release();
    if (charged) charged->Give(kChunkCharge);
    reservedOn = nullptr;
    charged.reset();
  }

  // The chunk in (with its window), and at most about as much out.
  static constexpr int64_t kChunkCharge = 2 * kPackChunkSize + static_cast<int64_t>(kDeflateWindow);
  // Room for `window` (copied) and then the next `n` source bytes, where they are to be read.
  uint8_t* Take(std::span<const uint8_t> window, size_t n) {
    owned = make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(window.size() + n, 1));
    std::copy(window.begin(), window.end(), owned.get());
    in = owned.get();
    inSize = window.size() + n;
    start = window.size();
    size = n;
    return owned.get() + start;
  }
  // The chunk's bytes at `at` in a block the source holds, with `window` bytes before them.
  void View(std::span<const uint8_t> block, size_t at, size_t n, size_t window) {
    in = block.data() + at - window;
    inSize = window + n;
    start = window;
    size = n;
  }
};

void DeflateChunk(TChunk& c, TPackMode mode, TDeflaterPool& strong) {
  const std::span<const uint8_t> in(c.in, c.inSize);
  c.crc = Crc32(0, in.data() + c.start, c.size);
  const size_t limit = c.whole ? c.limit : SIZE_MAX;
  if (mode == TPackMode::Best) {
    // The run's allowance: the one the chunk is charged to on the crew, or this thread's.
    c.fits = CompressBest(strong, in, c.start, limit, c.out, kBestZopfliIterations,
                          c.charged ? c.charged : CurrentBufferAllowance());
  } else {
    c.fits = ThreadCompressor(c.whole ? kFastLevel : kFastChunkLevel).Compress(in, TDeflateWrap::Raw, limit, c.out);
  }
  if (!c.whole && !c.last) MakeJoinable(c.out, in.first(c.start));
  if (!c.keepIn) c.owned.reset();
  c.in = nullptr;
}

// The pool of the options, or one made in `own` for a packing that brings none (tests).
TDeflaterPool& StrongPool(const TPackOptions& options, std::unique_ptr<TDeflaterPool>& own) {
  if (options.strong != nullptr) return *options.strong;
  own = std::make_unique<TDeflaterPool>(kLibDeflateBestLevel, 1, 1);
  return *own;
}

// Where the chunks of one entry are waited for.
struct TChunkSync {
  std::mutex mutex;
  std::condition_variable cv;
};

// The chunks of one entry on their way to `emit`, which takes them in order and returns false
// to stop: each is deflated on the crew while it has a place and at most `ahead` chunks of the
// entry are there, on the calling thread otherwise. Whatever ends the entry early, the crew's
// remaining work for it is skipped, and what has begun is waited for: the chunks borrow from
// `strong`, which the caller may own, and may read the caller's memory.
class TChunkLine {
 public:
  using TEmit = std::function<bool(TChunk&)>;
  TChunkLine(TPackMode mode, TPackCrew* crew, TDeflaterPool& strong, TEmit emit)
      : FMode(mode),
        FCrew(crew),
        FStrong(strong),
        FEmit(std::move(emit)),
        FAhead(crew ? static_cast<size_t>(crew->Threads()) + 1 : 0),
        FBuffers(CurrentBufferAllowance()) {}
  TChunkLine(const TChunkLine&) = delete;
  TChunkLine& operator=(const TChunkLine&) = delete;
  ~TChunkLine() {
    for (const auto& c : FPending) c->cancelled = true;
    std::unique_lock lock(FSync->mutex);
    for (const auto& c : FPending) FSync->cv.wait(lock, [&] { return c->done; });
    for (const auto& c : FPending) c->Unreserve();
  }

  // Deflates `c` (its fields all set) and emits it after the chunks before it; false to stop.
  bool Add(const std::shared_ptr<TChunk>& c) {
    if (FCrew != nullptr && !c->whole) {
      while (FPending.size() >= FAhead) {
        if (!EmitOldest()) return false;
      }
      if (c->Reserve(*FCrew, FBuffers)) {
        const std::shared_ptr<TChunkSync> sync = FSync;
        TDeflaterPool& strong = FStrong;
        if (FCrew->Run([c, sync, mode = FMode, &strong] {
              try {
                if (!c->cancelled) DeflateChunk(*c, mode, strong);
              } catch (...) {
                c->error = std::current_exception();
              }
              std::lock_guard lock(sync->mutex);
              c->done = true;
              sync->cv.notify_all();
            })) {
          FPending.push_back(c);
          return true;
        }
        c->Unreserve();
      }
    }
    if (!Flush()) return false;
    DeflateChunk(*c, FMode, FStrong);
    return FEmit(*c);
  }
  // Emits every chunk still on the crew; false to stop.
  bool Flush() {
    while (!FPending.empty()) {
      if (!EmitOldest()) return false;
    }
    return true;
  }

 private:
  // Waits for the oldest pending chunk and emits it; false to stop.
  bool EmitOldest() {
    const std::shared_ptr<TChunk> c = FPending.front();
    {
      std::unique_lock lock(FSync->mutex);
      FSync->cv.wait(lock, [&] { return c->done; });
    }
    FPending.pop_front();
    if (c->error) std::rethrow_exception(c->error);
    const bool go = FEmit(*c);
    // Its place and charge are free once it is emitted, though the crew's thread may still hold
    // the finished task for a moment.
    c->Unreserve();
    return go;
  }

  const TPackMode FMode;
  TPackCrew* const FCrew;
  TDeflaterPool& FStrong;
  const TEmit FEmit;
  const size_t FAhead;
  const std::shared_ptr<TBufferAllowance> FBuffers;
  const std::shared_ptr<TChunkSync> FSync = std::make_shared<TChunkSync>();
  std::deque<std::shared_ptr<TChunk>> FPending;  // in order; deflated on the crew
};

// The chunk loop shared by ZPack and PackChunked: `read(chunk, n, window)` gives the chunk the
// next n source bytes after the `window` bytes before them, `emit(chunk)` takes the deflated
// chunks in order and returns false to stop.
template <typename TRead>
void PackChunks(int64_t srcSize, int64_t wholeLimit, TPackMode mode, TPackCrew* crew, TDeflaterPool& strong,
                TRead&& read, TChunkLine::TEmit emit) {
  TChunkLine line(mode, crew, strong, std::move(emit));
  const bool whole = srcSize <= kPackChunkSize;
  int64_t offset = 0;
  do {
    auto c = std::make_shared<TChunk>();
    const int64_t n = std::min(kPackChunkSize, srcSize - offset);
    // Best: the end of the data before each chunk, its window.
    read(*c, n, mode == TPackMode::Best && !whole ? static_cast<size_t>(std::min<int64_t>(offset, kDeflateWindow)) : 0);
    offset += n;
    c->whole = whole;
    c->last = offset == srcSize;
    c->limit = static_cast<size_t>(std::max<int64_t>(wholeLimit, 0));
    if (!line.Add(c)) return;
  } while (offset < srcSize);
  line.Flush();
}

uint32_t ZPackChunked(TStream& ds, TStream& ss, bool& aborted, const TPackOptions& options) {
  aborted = false;
  uint32_t crc = 0;
  ss.SetPosition(0);
  const int64_t srcSize = ss.Size();
  int64_t written = 0;
  // A source held in memory is deflated where it is.
  const std::optional<std::span<const uint8_t>> block = WholeBlock(ss, srcSize);
  int64_t offset = 0;
  std::vector<uint8_t> window;  // read from a stream: the end of the last chunk (Best)
  const bool keepWindow = options.mode == TPackMode::Best && srcSize > kPackChunkSize;
  auto read = [&](TChunk& c, int64_t n, size_t windowSize) {
    if (block) {
      c.View(*block, static_cast<size_t>(offset), static_cast<size_t>(n), windowSize);
      offset += n;
      return;
    }
    uint8_t* at = c.Take(std::span<const uint8_t>(window).last(std::min(windowSize, window.size())), static_cast<size_t>(n));
    for (int64_t got = 0; got < n;) {
      const int64_t r = ss.Read(at + got, n - got);
      if (r < 0) throw EZPackError(kMsgReadingError);
      // A source that delivers fewer bytes than its size would get an entry whose header does
      // not describe its data: refuse it like the stored copy does.
      if (r == 0) throw EStreamError(kMsgStreamRead);
      got += r;
    }
    if (keepWindow) {
      const size_t keep = std::min(static_cast<size_t>(n), kDeflateWindow);
      window.assign(at + n - static_cast<ptrdiff_t>(keep), at + n);
    }
    offset += n;
  };
  // The same decision as the reference way: stored unless the deflated data is smaller.
  auto emit = [&](TChunk& c) -> bool {
    crc = Crc32Combine(crc, c.crc, static_cast<int64_t>(c.size));
    const int64_t n = static_cast<int64_t>(c.out.size());
    if (!c.fits || written + n >= srcSize) {
      aborted = true;
      return false;
    }
    ds.WriteBuffer(c.out.data(), n);
    written += n;
    return true;
  };
  std::unique_ptr<TDeflaterPool> ownStrong;
  PackChunks(srcSize, srcSize - 1, options.mode, options.crew, StrongPool(options, ownStrong), read, emit);
  if (aborted || block) return crc;
  // Nor may it deliver more.
  uint8_t probe;
  const int64_t r = ss.Read(&probe, 1);
  if (r < 0) throw EZPackError(kMsgReadingError);
  if (r > 0) throw EStreamError(kMsgStreamRead);
  return crc;
}

}  // namespace

void MakeJoinable(std::vector<uint8_t>& piece, std::span<const uint8_t> window) {
  TInflater inflater;
  z_stream& strm = *inflater;
  if (!window.empty()) {
    const int rc = inflateSetDictionary(&strm, window.data(), static_cast<uInt>(window.size()));
    if (rc != Z_OK) throw EZPackError(zError(rc));
  }
  const auto scratch = make_unique_for_overwrite<uint8_t[]>(kZPackBufferSize);
  strm.next_in = piece.data();
  strm.avail_in = static_cast<uInt>(piece.size());
  uint64_t finalHeader = 0;  // bit offset of the last block's header; the first block's is 0
  unsigned unused = 0;       // the bits of the last byte after the last block's end
  for (;;) {
    strm.next_out = scratch.get();
    strm.avail_out = static_cast<uInt>(kZPackBufferSize);
    // Z_BLOCK returns at every block boundary, telling in data_type how many bits of the last
    // byte taken are not yet used, and whether the block that ended was the last.
    const int rc = inflate(&strm, Z_BLOCK);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) throw EZPackError(strm.msg != nullptr ? strm.msg : zError(rc));
    // (At the end of the stream the unused bits have been dropped already: they are read here,
    // at the boundary after the last block.)
    if ((strm.data_type & 128) != 0) {
      if ((strm.data_type & 64) == 0) {
        finalHeader = uint64_t{strm.total_in} * 8 - static_cast<uint64_t>(strm.data_type & 7);
      } else {
        unused = static_cast<unsigned>(strm.data_type & 7);
      }
    }
  }
  if (strm.avail_in != 0) throw EZPackError("data after the end of a deflate stream");
  uint8_t& headerByte = piece[finalHeader >> 3];
  const uint8_t finalBit = static_cast<uint8_t>(1u << (finalHeader & 7));
  if ((headerByte & finalBit) == 0) throw EZPackError("deflate stream without a final block");
  headerByte = static_cast<uint8_t>(headerByte & ~finalBit);
  // At most five bytes more: a piece of exactly its own size (zopfli's) would double its room.
  piece.reserve(piece.size() + 5);
  // An empty stored block: three header bits (not final, stored), then the rest of its byte,
  // then LEN 0 and NLEN 0xFFFF. The unused bits of the last byte are zero already; when fewer
  // than three are left, the header goes on into a byte of its own.
  if (unused < 3) piece.push_back(0);
  for (const uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) piece.push_back(b);
}

uint32_t ZPack(TStream& ds, TStream& ss, bool& aborted, const TPackOptions& options) {
  if (options.mode == TPackMode::Reference) return ZPackReference(ds, ss, aborted);
  return ZPackChunked(ds, ss, aborted, options);
}

std::vector<uint8_t> PackChunked(std::span<const uint8_t> data, TPackMode mode, TPackCrew* crew) {
  std::vector<uint8_t> result;
  size_t at = 0;
  auto read = [&](TChunk& c, int64_t n, size_t window) {
    c.View(data, at, static_cast<size_t>(n), window);
    at += static_cast<size_t>(n);
  };
  auto emit = [&](TChunk& c) -> bool {
    result.insert(result.end(), c.out.begin(), c.out.end());
    return true;
  };
  // No limit: a whole entry may take its libdeflate bound.
  const TPackMode m = mode == TPackMode::Reference ? TPackMode::Fast : mode;
  const int threads = crew != nullptr ? crew->Threads() + 1 : 1;
  TDeflaterPool strong(kLibDeflateBestLevel, threads, threads);
  PackChunks(static_cast<int64_t>(data.size()), std::numeric_limits<int64_t>::max(), m, crew, strong, read, emit);
  return result;
}

// ---- TEarlyPack ----

struct TEarlyPack::TState {
  // Chunk buffers kept for the next chunks: the source goes on into memory that is mapped
  // already. Two are enough while one chunk is emitted for every one filled; while they wait
  // they are charged to the run's buffer allowance, and kept only when it has room.
  static constexpr size_t kSpares = 2;
  static constexpr size_t kChunkBytes = static_cast<size_t>(kPackChunkSize);
  static constexpr int64_t kSpareCharge = static_cast<int64_t>(kDeflateWindow) + kPackChunkSize;

  TStream& ds;
  const TPackMode mode;
  const size_t window;  // of each chunk after the first (Best)
  std::unique_ptr<TDeflaterPool> ownStrong;  // when the options bring no pool
  uint32_t crc = 0;
  int64_t size = 0;     // the source bytes so far
  int64_t written = 0;  // to `ds`
  std::shared_ptr<TChunk> chunk;  // being filled (its size: the bytes so far)
  std::shared_ptr<TChunk> full;   // the one before it, until more bytes show it is not the last
  std::vector<std::unique_ptr<uint8_t[]>> spares;
  const std::shared_ptr<TBufferAllowance> buffers = CurrentBufferAllowance();  // nullptr: no bound
  std::exception_ptr error;          // the work ended: Finish throws it
  std::unique_ptr<TChunkLine> line;  // last, so that its work ends before the rest goes

  TState(TStream& out, const TPackOptions& options)
      : ds(out), mode(options.mode), window(options.mode == TPackMode::Best ? kDeflateWindow : 0) {
    line = std::make_unique<TChunkLine>(mode, options.crew, StrongPool(options, ownStrong), [this](TChunk& c) {
      crc = Crc32Combine(crc, c.crc, static_cast<int64_t>(c.size));
      ds.WriteBuffer(c.out.data(), static_cast<int64_t>(c.out.size()));
      written += static_cast<int64_t>(c.out.size());
      if (c.owned && spares.size() < kSpares && (!buffers || buffers->TryTake(kSpareCharge))) {
        spares.push_back(std::move(c.owned));
      }
      return true;
    });
  }
  TState(const TState&) = delete;
  TState& operator=(const TState&) = delete;
  ~TState() {
    line.reset();  // the crew's work for the data ends first
    if (buffers) buffers->Give(static_cast<int64_t>(spares.size()) * kSpareCharge);
  }

  // A chunk to be filled, after `before` (the end of the chunk before it, its window).
  void StartChunk(std::span<const uint8_t> before) {
    auto c = std::make_shared<TChunk>();
    c->keepIn = true;
    // Every buffer has room for a window, whichever chunk it serves next.
    if (spares.empty()) {
      c->owned = make_unique_for_overwrite<uint8_t[]>(window + kChunkBytes);
    } else {
      c->owned = std::move(spares.back());
      spares.pop_back();
      if (buffers) buffers->Give(kSpareCharge);
    }
    std::copy(before.begin(), before.end(), c->owned.get());
    c->in = c->owned.get();
    c->start = before.size();
    c->inSize = c->start;
    chunk = std::move(c);
  }
};

TEarlyPack::TEarlyPack(TStream& ds, const TPackOptions& options) : F(std::make_unique<TState>(ds, options)) {}

TEarlyPack::~TEarlyPack() = default;

std::span<uint8_t> TEarlyPack::Room() {
  TState& f = *F;
  if (f.chunk && f.chunk->size == TState::kChunkBytes) {
    // Once the work has ended, the bytes only pass through.
    if (f.error) {
      f.chunk->size = 0;
      f.chunk->inSize = f.chunk->start;
    } else {
      f.full = std::move(f.chunk);
      f.StartChunk(std::span<const uint8_t>(f.full->in + f.full->inSize - f.window, f.window));
    }
  }
  if (!f.chunk) f.StartChunk({});
  return {f.chunk->owned.get() + f.chunk->inSize, TState::kChunkBytes - f.chunk->size};
}

void TEarlyPack::Added(int64_t n) {
  TState& f = *F;
  if (n <= 0) return;
  f.chunk->size += static_cast<size_t>(n);
  f.chunk->inSize += static_cast<size_t>(n);
  f.size += n;
  if (f.full) {
    // More follows the full chunk: it is not the last, and goes to be deflated.
    const std::shared_ptr<TChunk> c = std::move(f.full);
    try {
      f.line->Add(c);
    } catch (...) {
      f.error = std::current_exception();
    }
  }
}

int64_t TEarlyPack::Write(const void* buf, int64_t count) {
  const auto* at = static_cast<const uint8_t*>(buf);
  for (int64_t left = count; left > 0;) {
    const std::span<uint8_t> room = Room();
    const size_t k = std::min(static_cast<size_t>(left), room.size());
    std::copy(at, at + k, room.data());
    Added(static_cast<int64_t>(k));
    at += k;
    left -= static_cast<int64_t>(k);
  }
  return std::max<int64_t>(count, 0);
}

int64_t TEarlyPack::Seek(int64_t offset, TSeekOrigin origin) {
  // The position is always at the end.
  const int64_t to = origin == TSeekOrigin::Beginning ? offset : F->size + offset;
  if (to != F->size) throw XStreamError(kMsgInvalidSeek);
  return F->size;
}

bool TEarlyPack::Started() const { return F->size > kPackChunkSize; }

uint32_t TEarlyPack::Finish(bool& aborted) {
  aborted = false;
  if (F->error) std::rethrow_exception(F->error);
  if (!Started()) throw EZPackError("an entry of one chunk is packed whole");
  // The last chunk: the one filled, or the full one before it when nothing came after.
  std::shared_ptr<TChunk> last = F->full ? std::move(F->full) : std::move(F->chunk);
  last->last = true;
  F->line->Add(last);
  F->line->Flush();
  // The same decision as ZPack's: stored unless the deflated data is smaller. (ZPack stops at
  // the first chunk that reaches the size; the written total only grows, so it reaches it at the
  // end exactly when ZPack stops.)
  aborted = F->written >= F->size;
  return F->crc;
}

// ---- TPackCrew ----

TPackCrew::~TPackCrew() {
  {
    std::lock_guard lock(FMutex);
    FStop = true;
  }
  FCv.notify_all();
  for (std::thread& t : FThreads) t.join();
}

bool TPackCrew::Run(std::function<void()> task) {
  std::unique_lock lock(FMutex);
  if (!FStarted) {
    FStarted = true;
    try {
      FThreads.reserve(static_cast<size_t>(FWanted));
      for (int i = 0; i < FWanted; ++i) FThreads.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {  // short of threads: fewer do the same work
    } catch (const std::bad_alloc&) {
    }
  }
  if (FThreads.empty()) return false;
  FTasks.push_back(std::move(task));
  lock.unlock();
  FCv.notify_one();
  return true;
}

bool TPackCrew::TryReserve() {
  int held = FHeld.load();
  while (held < FCap) {
    if (FHeld.compare_exchange_weak(held, held + 1)) return true;
  }
  return false;
}

void TPackCrew::Work() {
  platform::NameThisThread("pakmill-pack");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(FMutex);
      FCv.wait(lock, [&] { return FStop || !FTasks.empty(); });
      if (FTasks.empty()) return;  // stopped, and nothing left to do
      task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    task();
  }
}

}  // namespace pakmill
