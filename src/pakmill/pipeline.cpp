#include "pakmill/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <numeric>
#include <queue>
#include <system_error>
#include <thread>

#include "pakmill/zpack.h"
#include "shared/membudget.h"

namespace pakmill {

// ---- TBufferConsole ----

void TBufferConsole::Add(bool err, std::string_view text) {
  if (!FPieces.empty() && FPieces.back().first == err) {
    FPieces.back().second.append(text);
  } else {
    FPieces.emplace_back(err, std::string(text));
  }
}

void TBufferConsole::ReplayTo(TConsole& target) const {
  for (const auto& [err, text] : FPieces) {
    if (err) {
      target.Err(text);
    } else {
      target.Out(text);
    }
  }
}

TPipelineConfig DefaultPipelineConfig(int threads) {
  TPipelineConfig c;
  c.threads = threads;
  const int64_t share = std::clamp<int64_t>(MemoryBudget() / 8, int64_t{16} << 20, int64_t{256} << 20);
  c.budget = share;
  c.earlyBudget = share;
  return c;
}

namespace {

enum class TSlotState { Unread, Ready, Running, Done, Fallback, Alone };

struct TSlot {
  TSlotState state = TSlotState::Unread;
  bool early = false;
  int64_t charge = 0;  // bytes counted against a budget until the entry is written
  // Destroyed in reverse order: `source` may read `data`.
  std::unique_ptr<TEntryReader::TStored> stored;  // a compressed entry as stored, inflated by a worker
  std::unique_ptr<TEntryData> data;
  std::unique_ptr<TStream> source;  // what is stored, when deflating did not pay (or is empty)
  TBufferConsole console;           // everything the entry printed before the ZIP writer
  bool converted = false;
  std::string finalName;
  std::string unicodeName;
  int64_t size = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> packed;  // the deflated data, when it paid
  bool deflated = false;
  std::exception_ptr error;
};

class TPipeline {
 public:
  TPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, size_t from, const TEntryReader& reader,
            const TPipelineConfig& config, TStream& out, TConsole& console, const TImagingState& imaging,
            std::vector<TFileInfo>& files)
      : FSettings(settings),
        FJobs(jobs),
        FFrom(from),
        FReader(reader),
        FConfig(config),
        FOut(out),
        FConsole(console),
        FImaging(imaging),
        FFiles(files),
        FSlots(jobs.size() - from),
        FWriterNext(from) {}

  size_t Run() {
    std::vector<std::thread> workers;
    std::thread writer;
    // As many workers as can be had: short of memory or of threads, fewer do the same work.
    try {
      workers.reserve(static_cast<size_t>(FConfig.threads));
      for (int i = 0; i < FConfig.threads; ++i) workers.emplace_back([this] { Work(); });
      writer = std::thread([this] { Write(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    if (workers.empty() || !writer.joinable()) {
      // Not even that: this entry goes the ordinary way, on this thread, and the next call
      // tries again.
      Stop();
      for (std::thread& w : workers) w.join();
      return FFrom;
    }
    try {
      ReadAll();
    } catch (...) {  // no memory, or the input cannot be read: stop what runs, report it
      Fail(std::current_exception());
    }
    {
      std::lock_guard lock(FMutex);
      FReaderDone = true;
    }
    FWorkCv.notify_all();
    FSlotCv.notify_all();
    writer.join();
    Stop();
    for (std::thread& w : workers) w.join();
    if (FError) std::rethrow_exception(FError);
    return FResult;
  }

 private:
  TSlot& Slot(size_t i) { return FSlots[i - FFrom]; }

  void Stop() {
    {
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FWorkCv.notify_all();
  }

  void Fail(std::exception_ptr e) {
    {
      std::lock_guard lock(FMutex);
      if (!FError) FError = std::move(e);
      FStop = true;
    }
    FWorkCv.notify_all();
    FSlotCv.notify_all();
    FBudgetCv.notify_all();
  }

  // Hands a read entry to the workers (caller holds the lock). `priority` orders the queue.
  void Enqueue(size_t i, std::unique_ptr<TEntryData> data, std::unique_ptr<TEntryReader::TStored> stored, bool early,
               int64_t priority) {
    TSlot& s = Slot(i);
    s.charge = data ? data->Size() : stored->fd >= 0 ? stored->length : static_cast<int64_t>(stored->bytes.size());
    s.data = std::move(data);
    s.stored = std::move(stored);
    s.early = early;
    s.state = TSlotState::Ready;
    (early ? FEarlyInFlight : FInFlight) += s.charge;
    FReady.push({priority, i});
  }

  // ---- the reading thread: the only one that touches the input archive ----

  void ReadAll() {
    ReadEarly();
    for (size_t i = FFrom; i < FJobs.size(); ++i) {
      {
        std::unique_lock lock(FMutex);
        if (Slot(i).state != TSlotState::Unread) continue;  // read early
        // Room in the budget, or nothing at all in flight: an entry is never kept waiting for
        // itself.
        FBudgetCv.wait(lock, [&] { return FStop || FInFlight < FConfig.budget || FInFlight == 0; });
        if (FStop) return;
      }
      const TEntryJob& job = FJobs[i].job;
      // A compressed entry is only copied here; a worker inflates it.
      std::unique_ptr<TEntryReader::TStored> stored = FReader.ReadStored(job.path, job.name);
      std::unique_ptr<TEntryData> data;
      if (!stored) data = FReader.Read(job.path, job.name);
      std::unique_lock lock(FMutex);
      if (stored) {
        const int64_t priority = stored->size >= 0 ? stored->size : static_cast<int64_t>(stored->bytes.size());
        Enqueue(i, nullptr, std::move(stored), false, priority);
        FWorkCv.notify_one();
        continue;
      }
      if (!data) {
        Slot(i).state = TSlotState::Fallback;
        FSlotCv.notify_all();
        return;  // the ordinary way takes over at this entry
      }
      if (data->Size() > FConfig.budget) {
        // Too large to keep in memory beside others: the writer streams it alone, once
        // everything before it is written; nothing after it is read meanwhile.
        Slot(i).data = std::move(data);
        Slot(i).state = TSlotState::Alone;
        FSlotCv.notify_all();
        FBudgetCv.wait(lock, [&] { return FStop || FWriterNext > i; });
        if (FStop) return;
        continue;
      }
      const int64_t size = data->Size();
      Enqueue(i, std::move(data), nullptr, false, size);
      FWorkCv.notify_one();
    }
  }

  // The largest entries go first, so that the longest jobs do not start last; each is still
  // written in its turn.
  void ReadEarly() {
    std::vector<size_t> big;
    for (size_t i = FFrom; i < FJobs.size(); ++i) {
      if (FJobs[i].sizeHint >= FConfig.earlyMinSize && FJobs[i].sizeHint <= FConfig.earlyBudget) big.push_back(i);
    }
    std::stable_sort(big.begin(), big.end(), [&](size_t a, size_t b) { return FJobs[a].sizeHint > FJobs[b].sizeHint; });
    int64_t planned = 0;
    for (const size_t i : big) {
      if (planned + FJobs[i].sizeHint > FConfig.earlyBudget) continue;
      planned += FJobs[i].sizeHint;
      {
        std::lock_guard lock(FMutex);
        if (FStop || FEarlyInFlight >= FConfig.earlyBudget) return;
      }
      const TEntryJob& job = FJobs[i].job;
      // Only located: the worker reads the bytes itself, so that all of them start at once.
      std::unique_ptr<TEntryReader::TStored> stored = FReader.LocateStored(job.path, job.name);
      std::unique_ptr<TEntryData> data;
      if (!stored) {
        data = FReader.Read(job.path, job.name);
        // Trouble, or more than the hint promised: left for its turn in order.
        if (!data || data->Size() > FConfig.earlyBudget) continue;
      }
      std::lock_guard lock(FMutex);
      Enqueue(i, std::move(data), std::move(stored), true, FJobs[i].sizeHint);
      FWorkCv.notify_one();
    }
  }

  // ---- the workers ----

  void Work() {
    try {
      TImagingState imaging = FImaging;
      for (;;) {
        size_t i;
        {
          std::unique_lock lock(FMutex);
          FWorkCv.wait(lock, [&] { return FStop || !FReady.empty() || FReaderDone; });
          if (FStop || FReady.empty()) return;
          i = FReady.top().second;
          FReady.pop();
          Slot(i).state = TSlotState::Running;
        }
        const bool done = Prepare(Slot(i), FJobs[i].job, imaging);
        {
          std::lock_guard lock(FMutex);
          Slot(i).state = done ? TSlotState::Done : TSlotState::Fallback;
        }
        FSlotCv.notify_all();
      }
    } catch (...) {  // nothing may leave a thread: the run's one failure path reports it
      Fail(std::current_exception());
    }
  }

  // Detection, conversion and deflate into memory; the ZIP writer's part waits for the writer.
  // False when the entry has to go the ordinary way after all: its stored bytes do not inflate
  // (the ordinary way says why), or memory ran out beside the other workers' entries (alone,
  // it may fit). Any other failure is kept for the writer to report in the entry's turn.
  bool Prepare(TSlot& s, const TEntryJob& job, TImagingState& imaging) {
    try {
      if (s.stored) {
        if (!TEntryReader::Fetch(*s.stored)) return false;
        // Each worker's share of the memory budget; more goes to a temporary file.
        const int64_t limit = std::max<int64_t>(1, std::min(FReader.MemoryLimit(), FConfig.budget / FConfig.threads));
        s.data = TEntryReader::Inflate(*s.stored, limit);
        std::lock_guard lock(FMutex);
        const int64_t charge = s.data ? s.data->Size() : 0;
        (s.early ? FEarlyInFlight : FInFlight) += charge - s.charge;
        s.charge = charge;
        s.stored.reset();
        if (!s.data) return false;
      }
      TConvertedEntry conv = ConvertStage(FSettings, job, s.data->OpenStream(), s.console, imaging);
      s.converted = conv.converted;
      s.finalName = std::move(conv.finalName);
      s.unicodeName = std::move(conv.unicodeName);
      s.size = conv.stream->Size();
      if (s.size > 0) {
        // The packer itself, into memory: the same zlib calls and so the same bytes, and the
        // same decision to store.
        TMemoryStream packed;
        bool aborted = false;
        const uint32_t crc = ZPack(packed, *conv.stream, aborted);
        if (!aborted) {
          s.deflated = true;
          s.crc = crc;
          s.packed = std::move(packed.Data());
          conv.stream.reset();
          s.data.reset();
          return true;
        }
      }
      s.source = std::move(conv.stream);
    } catch (const std::bad_alloc&) {
      s.source.reset();
      s.data.reset();
      s.stored.reset();
      return false;
    } catch (...) {
      try {
        RethrowForEntry(job);
      } catch (...) {
        s.error = std::current_exception();
      }
    }
    return true;
  }

  // ---- the writer: the output and the console, in listing order ----

  void Write() {
    WriteInOrder();
    // Whatever stopped the writer, nothing after it will be written: the reader must not wait
    // for room that is never freed, the workers need not finish.
    {
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FWorkCv.notify_all();
    FBudgetCv.notify_all();
  }

  void WriteInOrder() {
    TImagingState imaging = FImaging;
    try {
      for (size_t i = FFrom; i < FJobs.size(); ++i) {
        TSlot* s = &Slot(i);
        {
          std::unique_lock lock(FMutex);
          FSlotCv.wait(lock, [&] {
            return FStop || s->state == TSlotState::Done || s->state == TSlotState::Fallback ||
                   s->state == TSlotState::Alone || (FReaderDone && s->state == TSlotState::Unread);
          });
          if (FStop) return;
          if (s->state == TSlotState::Fallback || s->state == TSlotState::Unread) {
            FResult = i;
            return;
          }
        }
        if (s->state == TSlotState::Alone) {
          WriteAlone(*s, FJobs[i].job, imaging);
        } else {
          WriteDone(*s);
        }
        std::lock_guard lock(FMutex);
        (s->early ? FEarlyInFlight : FInFlight) -= s->charge;
        *s = TSlot();
        s->state = TSlotState::Done;
        FWriterNext = i + 1;
        FBudgetCv.notify_all();
      }
      FResult = FJobs.size();
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void WriteDone(TSlot& s) {
    s.console.ReplayTo(FConsole);
    if (s.error) std::rethrow_exception(s.error);
    TFileInfo record = s.deflated
                           ? ZipPacked(FOut, s.finalName, s.size, s.crc, s.packed, s.unicodeName)
                           : ZipOne(FOut, s.finalName, *s.source, s.size > 0 ? false : true, FConsole, s.unicodeName);
    FinishEntry(std::move(record), s.converted);
  }

  void WriteAlone(TSlot& s, const TEntryJob& job, TImagingState& imaging) {
    try {
      TConvertedEntry conv = ConvertStage(FSettings, job, s.data->OpenStream(), FConsole, imaging);
      FinishEntry(ZipOne(FOut, conv.finalName, *conv.stream, true, FConsole, conv.unicodeName), conv.converted);
    } catch (...) {
      RethrowForEntry(job);
    }
  }

  void FinishEntry(TFileInfo record, bool converted) {
    record.converted = converted;
    FConsole.Out(std::to_string(record.pksize) + " DONE\n");
    FConsole.Flush();
    FFiles.push_back(std::move(record));
  }

  const TRunSettings& FSettings;
  std::span<const TPipelineJob> FJobs;
  const size_t FFrom;
  const TEntryReader& FReader;
  const TPipelineConfig FConfig;
  TStream& FOut;
  TConsole& FConsole;
  const TImagingState& FImaging;
  std::vector<TFileInfo>& FFiles;

  std::mutex FMutex;
  std::condition_variable FWorkCv;    // workers: something is ready, or the end
  std::condition_variable FSlotCv;    // writer: an entry is finished
  std::condition_variable FBudgetCv;  // reader: room in the budget, the writer moved on
  std::vector<TSlot> FSlots;
  // Largest first; of equal sizes the earlier entry.
  std::priority_queue<std::pair<int64_t, size_t>, std::vector<std::pair<int64_t, size_t>>,
                      decltype([](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first < b.first : a.second > b.second;
                      })>
      FReady;
  int64_t FInFlight = 0;
  int64_t FEarlyInFlight = 0;
  size_t FWriterNext;
  bool FReaderDone = false;
  bool FStop = false;
  std::exception_ptr FError;
  size_t FResult = 0;
};

}  // namespace

size_t RunPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, size_t from,
                   const TEntryReader& reader, const TPipelineConfig& config, TStream& out, TConsole& console,
                   const TImagingState& imaging, std::vector<TFileInfo>& files) {
  if (from >= jobs.size()) return jobs.size();
  TPipeline p(settings, jobs, from, reader, config, out, console, imaging, files);
  return p.Run();
}

}  // namespace pakmill
