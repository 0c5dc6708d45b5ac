#include "pakmill/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include "imaging/codec.h"
#include "pakmill/detectext.h"
#include "pakmill/zpack.h"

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
  const int64_t share = std::clamp<int64_t>(imaging::MemoryBudget() / 64, int64_t{8} << 20, int64_t{64} << 20);
  c.budget = share;
  c.earlyBudget = share;
  c.waitMemory = share / 2;
  // One thread holds one entry at a time, and may hold more of it in memory.
  c.entryMemory = threads == 1 ? share / 2 : std::max<int64_t>(int64_t{4} << 20, share / 4);
  return c;
}

namespace {

enum class TSlotState { Unread, Ready, Running, Done };

struct TSlot {
  TSlotState state = TSlotState::Unread;
  bool early = false;
  int64_t charge = 0;  // counted against the read-ahead budget, then as waiting memory
  TEntryLoad load;
  TBufferConsole console;  // everything the entry printed before the ZIP writer
  std::string finalName;
  int64_t size = 0;
  bool deflated = false;
  uint32_t crc = 0;
  std::unique_ptr<TEntryData> output;  // the deflated data, or the data to store
  std::unique_ptr<TStream> direct;     // the data to store, read where the archive keeps it
  std::exception_ptr error;
};

class TPipeline {
 public:
  TPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, const TEntrySource& source,
            const TPipelineConfig& config, TStream& out, TConsole& console, const TImagingState& imaging,
            std::vector<TFileInfo>& files)
      : FSettings(settings),
        FJobs(jobs),
        FSource(source),
        FConfig(config),
        FOut(out),
        FConsole(console),
        FImaging(imaging),
        FFiles(files),
        FSlots(jobs.size()) {}

  void Run() {
    if (FConfig.threads <= 1) {
      RunInline();
      return;
    }
    std::vector<std::thread> workers;
    std::thread writer;
    try {
      workers.reserve(static_cast<size_t>(FConfig.threads));
      for (int i = 0; i < FConfig.threads; ++i) workers.emplace_back([this] { Work(); });
      writer = std::thread([this] { Write(); });
      ReadAll();
    } catch (...) {  // no thread to be had, or no memory: stop what runs, report it
      Fail(std::current_exception());
    }
    {
      std::lock_guard lock(FMutex);
      FReaderDone = true;
    }
    FWorkCv.notify_all();
    if (writer.joinable()) writer.join();
    {
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FWorkCv.notify_all();
    for (std::thread& w : workers) w.join();
    if (FError) std::rethrow_exception(FError);
  }

 private:
  // ---- one thread: each entry read, converted and written before the next ----

  void RunInline() {
    TImagingState imaging = FImaging;
    for (size_t i = 0; i < FJobs.size(); ++i) {
      TSlot& s = FSlots[i];
      s.load = FSource.Locate(FJobs[i].job, FConfig.entryMemory);
      Prepare(s, FJobs[i].job, imaging);
      WriteSlot(s);
      s = TSlot();
    }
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

  // What a located entry is expected to hold in memory until it is converted.
  int64_t Expected(size_t i, const TEntryLoad& load) const {
    return std::max(load.MemoryBytes(), std::min(FJobs[i].sizeHint, FConfig.entryMemory));
  }

  // Hands a located entry to the workers (caller holds the lock).
  void Enqueue(size_t i, TEntryLoad load, bool early) {
    TSlot& s = FSlots[i];
    s.charge = Expected(i, load);
    s.load = std::move(load);
    s.early = early;
    s.state = TSlotState::Ready;
    (early ? FEarlyAhead : FAhead) += s.charge;
    FReady.push({FJobs[i].sizeHint, i});
    FWorkCv.notify_one();
  }

  // ---- the reading thread: the only one that touches the registry ----

  void ReadAll() {
    ReadEarly();
    for (size_t i = 0; i < FJobs.size(); ++i) {
      {
        std::unique_lock lock(FMutex);
        if (FSlots[i].state != TSlotState::Unread) continue;  // located early
        // Room in the budget, or nothing ahead at all: an entry never waits for itself.
        FBudgetCv.wait(lock, [&] { return FStop || FAhead < FConfig.budget || FAhead == 0; });
        if (FStop) return;
      }
      TEntryLoad load = FSource.Locate(FJobs[i].job, FConfig.entryMemory);
      std::lock_guard lock(FMutex);
      Enqueue(i, std::move(load), false);
    }
  }

  // The largest entries go first, so that the longest jobs do not start last; each is still
  // written in its turn.
  void ReadEarly() {
    std::vector<size_t> big;
    for (size_t i = 0; i < FJobs.size(); ++i) {
      if (FJobs[i].sizeHint >= FConfig.earlyMinSize) big.push_back(i);
    }
    std::stable_sort(big.begin(), big.end(), [&](size_t a, size_t b) { return FJobs[a].sizeHint > FJobs[b].sizeHint; });
    int64_t planned = 0;
    for (const size_t i : big) {
      const int64_t expected = std::min(FJobs[i].sizeHint, FConfig.entryMemory);
      if (planned + expected > FConfig.earlyBudget) continue;
      planned += expected;
      TEntryLoad load = FSource.Locate(FJobs[i].job, FConfig.entryMemory);
      std::lock_guard lock(FMutex);
      if (FStop) return;
      Enqueue(i, std::move(load), true);
    }
  }

  // ---- the workers ----

  void Work() {
    TImagingState imaging = FImaging;
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(FMutex);
        FWorkCv.wait(lock, [&] { return FStop || !FReady.empty() || FReaderDone; });
        if (FStop || FReady.empty()) return;
        i = FReady.top().second;
        FReady.pop();
        FSlots[i].state = TSlotState::Running;
      }
      TSlot& s = FSlots[i];
      Prepare(s, FJobs[i].job, imaging);
      bool spill;
      {
        std::lock_guard lock(FMutex);
        spill = s.output && i != FWriterNext && FWaiting + s.output->MemoryBytes() > FConfig.waitMemory;
      }
      if (spill) {
        try {
          s.output->MoveToFile();
        } catch (...) {
          s.error = std::current_exception();
        }
      }
      {
        std::lock_guard lock(FMutex);
        (s.early ? FEarlyAhead : FAhead) -= s.charge;
        s.charge = s.output ? s.output->MemoryBytes() : 0;
        FWaiting += s.charge;
        s.state = TSlotState::Done;
      }
      FSlotCv.notify_all();
      FBudgetCv.notify_all();
    }
  }

  // Loading, detection, conversion and deflate (into memory or a file); what the ZIP writer
  // does with that waits for the writer. A failure is kept for the writer to report.
  void Prepare(TSlot& s, const TEntryJob& job, TImagingState& imaging) {
    try {
      TEntryContent content;
      try {
        content = TEntrySource::Load(s.load, FConfig.entryMemory);
      } catch (...) {
        // A plain run starts the line of an entry whose name and size it knows without reading
        // it, and only then meets the damage.
        const int64_t head = s.load.HeadSize();
        if (head >= 0 && !DetectReadsData(job.name, head)) s.console.Out(ProgressHead(job, job.name, head));
        throw;
      }
      TConvertedEntry conv =
          ConvertStage(FSettings, job, std::move(content.stream), &s.console, imaging, content.Block());
      s.finalName = std::move(conv.finalName);
      s.size = conv.stream->Size();
      if (s.size > 0) {
        // The packer itself: the same zlib calls and so the same bytes, and the same decision
        // to store.
        auto packed = std::make_unique<TEntryData>(FConfig.entryMemory);
        TEntryDataWriter writer(*packed);
        bool aborted = false;
        const uint32_t crc = ZPack(writer, *conv.stream, aborted);
        if (!aborted) {
          s.deflated = true;
          s.crc = crc;
          s.output = std::move(packed);
          return;
        }
      }
      // To be stored: the entry's own data (reopened by the writer), where it is, or what the
      // converter made of it.
      if (conv.mark != nullptr) {
        conv.stream->SetPosition(0);
        s.output = TEntryData::Read(*conv.stream, s.size, FConfig.entryMemory);
      } else if (content.data) {
        s.output = std::move(content.data);
      } else {
        s.direct = std::move(conv.stream);
      }
    } catch (...) {
      s.error = std::current_exception();
      s.output.reset();
      s.direct.reset();
    }
  }

  // ---- the writer: the output and the console, in listing order ----

  void Write() {
    try {
      for (size_t i = 0; i < FJobs.size(); ++i) {
        TSlot& s = FSlots[i];
        {
          std::unique_lock lock(FMutex);
          FSlotCv.wait(lock, [&] { return FStop || s.state == TSlotState::Done; });
          if (FStop) return;
        }
        WriteSlot(s);
        std::lock_guard lock(FMutex);
        FWaiting -= s.charge;
        s = TSlot();
        s.state = TSlotState::Done;
        FWriterNext = i + 1;
      }
    } catch (...) {
      Fail(std::current_exception());
      return;
    }
    // Everything is written: whatever still waits has nothing left to do.
    Fail(nullptr);
  }

  void WriteSlot(TSlot& s) {
    s.console.ReplayTo(FConsole);
    if (s.error) std::rethrow_exception(s.error);
    TFileInfo record;
    if (s.deflated) {
      record = ZipPackedHeader(FOut, s.finalName, s.size, s.crc, s.output->Size());
      s.output->WriteTo(FOut);
    } else {
      const std::unique_ptr<TStream> data = s.output ? s.output->OpenStream() : std::move(s.direct);
      record = ZipOne(FOut, s.finalName, *data, s.size <= 0, FConsole);
    }
    FConsole.Out(ProgressDone(record));
    FConsole.Flush();
    FFiles.push_back(std::move(record));
  }

  const TRunSettings& FSettings;
  std::span<const TPipelineJob> FJobs;
  const TEntrySource& FSource;
  const TPipelineConfig FConfig;
  TStream& FOut;
  TConsole& FConsole;
  const TImagingState& FImaging;
  std::vector<TFileInfo>& FFiles;

  std::mutex FMutex;
  std::condition_variable FWorkCv;    // workers: something is ready, or the end
  std::condition_variable FSlotCv;    // writer: an entry is finished
  std::condition_variable FBudgetCv;  // reader: room in the budget
  std::vector<TSlot> FSlots;
  // Largest first; of equal sizes the earlier entry.
  std::priority_queue<std::pair<int64_t, size_t>, std::vector<std::pair<int64_t, size_t>>,
                      decltype([](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first < b.first : a.second > b.second;
                      })>
      FReady;
  int64_t FAhead = 0;       // expected memory of entries located in order, not yet converted
  int64_t FEarlyAhead = 0;  // the same for the entries located early
  int64_t FWaiting = 0;     // memory of converted entries waiting for the writer
  size_t FWriterNext = 0;
  bool FReaderDone = false;
  bool FStop = false;
  std::exception_ptr FError;
};

}  // namespace

void RunPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, const TEntrySource& source,
                 const TPipelineConfig& config, TStream& out, TConsole& console, const TImagingState& imaging,
                 std::vector<TFileInfo>& files) {
  TPipeline p(settings, jobs, source, config, out, console, imaging, files);
  p.Run();
}

}  // namespace pakmill
