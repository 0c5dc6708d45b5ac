#include "pakmill/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <system_error>
#include <thread>

#include "pakmill/detectext.h"
#include "pakmill/zpack.h"
#include "platform/platform.h"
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

TPipelineConfig DefaultPipelineConfig(int threads, int64_t memoryBudget) {
  TPipelineConfig c;
  c.threads = threads;
  const int64_t share = std::clamp<int64_t>(memoryBudget / 64, int64_t{8} << 20, int64_t{64} << 20);
  c.budget = share;
  c.earlyBudget = share;
  c.waitMemory = share / 2;
  // One thread holds one entry at a time, and may hold more of it in memory.
  c.entryMemory = threads == 1 ? share / 2 : std::max<int64_t>(int64_t{4} << 20, share / 4);
  return c;
}

namespace {

// Unread -> Ready -> Running -> Done, written by the writer. A worker that cannot hold an entry
// hands it back to the reading thread (Handback), which does it again itself; an entry even that
// cannot hold is streamed by the reading thread in its turn (Streaming -> Written). An entry whose
// content an earlier one shares (Shared) waits for the writer: it takes the earlier entry's
// packed data, or is handed to the reading thread when that cannot be reused.
enum class TSlotState { Unread, Ready, Running, Handback, Streaming, Written, Done, Shared };

struct TSlot {
  TSlotState state = TSlotState::Unread;
  bool early = false;
  int64_t charge = 0;  // counted against the read-ahead budget, then as waiting memory
  TEntryLoad load;
  TBufferConsole console;  // everything the entry printed before the ZIP writer
  std::string finalName;
  std::string unicodeName;
  bool converted = false;
  const char* mark = nullptr;  // the converter's, for the record
  int64_t sourceSize = 0;      // the entry's size in the input, for the record
  int64_t size = 0;
  bool deflated = false;
  uint32_t crc = 0;
  std::string detectedName;  // the name detection gave the entry
  bool reusable = false;     // no converter was offered the entry: its output is its content's
  std::shared_ptr<TEntryData> output;  // the deflated data, or the data to store
  std::unique_ptr<TStream> direct;     // the data to store, read where the archive keeps it
  TFileInfo record;                    // Written: the record of the streamed entry
  std::exception_ptr error;
};

// What Prepare did with an entry.
enum class TPrepared { Done, TooLarge };

// What the writer keeps of an entry whose content later entries share, until the last of them.
struct TSharedResult {
  std::string suffix;  // what detection appended to the name
  int64_t size = 0;
  bool deflated = false;
  uint32_t crc = 0;
  std::shared_ptr<TEntryData> output;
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
        FReaderImaging(imaging),
        FFiles(files),
        FSlots(jobs.size()),
        FMemory(settings.memoryBudget > 0 ? settings.memoryBudget : DefaultMemoryBudget()),
        FReaderMemory(FMemory, TMemoryWait::Wait) {}

  void Run() {
    FindSharedContent();
    if (FConfig.threads <= 1 || !StartThreads()) {
      RunInline();
      return;
    }
    try {
      ReadAll();
      ServeUntilWritten();
    } catch (...) {  // no memory, or the input cannot be read: stop what runs, report it
      // What the reading thread held when it failed goes back first: a worker may be waiting
      // for it.
      FReaderMemory.Release();
      Fail(std::current_exception());
    }
    {
      std::lock_guard lock(FMutex);
      FReaderDone = true;
    }
    FWorkCv.notify_all();
    FWriter.join();
    EndWorkers();
    if (FError) std::rethrow_exception(FError);
  }

 private:
  // As many workers as can be had, and the writer; false when not even one worker and the
  // writer could be started (then nothing runs).
  bool StartThreads() {
    try {
      FWorkers.reserve(static_cast<size_t>(FConfig.threads));
      for (int i = 0; i < FConfig.threads; ++i) FWorkers.emplace_back([this] { Work(); });
      FWriter = std::thread([this] { Write(); });
    } catch (const std::system_error&) {  // short of threads or memory: fewer do the same work
    } catch (const std::bad_alloc&) {
    }
    if (!FWorkers.empty() && FWriter.joinable()) return true;
    EndWorkers();
    return false;
  }

  // Tells the workers to stop and waits until they have.
  void EndWorkers() {
    Stop();
    for (std::thread& w : FWorkers) w.join();
    FWorkers.clear();
  }

  // Entries with the same stored bytes (deduplicated resources, or a hostile archive's records
  // pointing at one stream) and names that detection and the converters treat alike are read,
  // detected and packed once: the first of them (the leader) in full, each later one (a member)
  // from the leader's packed data.
  void FindSharedContent() {
    FLeader.resize(FJobs.size());
    FLastUse.assign(FJobs.size(), 0);
    std::map<TEntrySource::TShareKey, size_t> first;
    for (size_t i = 0; i < FJobs.size(); ++i) {
      FLeader[i] = i;
      std::optional<TEntrySource::TShareKey> key = FSource.ShareKey(FJobs[i].job);
      if (!key) continue;
      const auto [at, added] = first.try_emplace(std::move(*key), i);
      if (added) continue;
      FLeader[i] = at->second;
      FLastUse[at->second] = i;
      FSlots[i].state = TSlotState::Shared;
    }
  }

  bool IsMember(size_t i) const { return FLeader[i] != i; }

  // A member whose leader's output is kept: its slot made ready to write from that output.
  bool TakeShared(size_t i) {
    const size_t leader = FLeader[i];
    const auto at = FShared.find(leader);
    if (at == FShared.end()) return false;
    TSlot& s = FSlots[i];
    const TEntryJob& job = FJobs[i].job;
    const TSharedResult& r = at->second;
    s.console = TBufferConsole();
    s.console.SetNameStyle(FConsole.NameStyle());
    try {
      TConvertedEntry conv = NamingStage(FSettings, job, job.name + r.suffix, r.size, s.console);
      s.finalName = std::move(conv.finalName);
      s.unicodeName = std::move(conv.unicodeName);
    } catch (...) {
      try {
        RethrowForEntry(job);
      } catch (...) {
        s.error = std::current_exception();
      }
    }
    s.size = r.size;
    s.sourceSize = r.size;  // no converter touched the content: its size in is its size out
    s.deflated = r.deflated;
    s.crc = r.crc;
    s.output = r.output;
    if (FLastUse[leader] == i) {
      FSharedMemory -= r.output->MemoryBytes();
      FShared.erase(at);
    }
    return true;
  }

  // After the leader `i` is written: its output kept for its members, when they can use it.
  void KeepShared(size_t i, TSlot& s) {
    if (FLastUse[i] <= i || !s.reusable || !s.output || s.error) return;
    const std::string& name = FJobs[i].job.name;
    if (s.detectedName.size() < name.size()) return;
    try {
      if (FSharedMemory + s.output->MemoryBytes() > FConfig.waitMemory) s.output->MoveToFile();
    } catch (const ESpillError&) {  // no file to be had: it waits in memory after all
    }
    FSharedMemory += s.output->MemoryBytes();
    FShared[i] = TSharedResult{s.detectedName.substr(name.size()), s.size, s.deflated, s.crc, s.output};
  }

  // ---- one thread: each entry read, converted and written before the next ----

  void RunInline() {
    for (size_t i = 0; i < FJobs.size(); ++i) {
      TSlot& s = FSlots[i];
      const TEntryJob& job = FJobs[i].job;
      if (IsMember(i) && TakeShared(i)) {
        WriteSlot(s, job, i);
        s = TSlot();
        continue;
      }
      s.load = FSource.Locate(job, FConfig.entryMemory);
      const TPrepared done = Prepare(s, job, FReaderImaging);
      FReaderMemory.Release();
      if (done == TPrepared::TooLarge) {
        Keep(job, Stream(job));
      } else {
        WriteSlot(s, job, i);
      }
      s = TSlot();
    }
  }

  // The plain way, for an entry that cannot be held: streamed from the archive to the output.
  TFileInfo Stream(const TEntryJob& job) {
    std::unique_ptr<TStream> st;
    try {
      st = FSource.OpenStreaming(job);
    } catch (...) {
      RethrowForEntry(job);
    }
    TFileInfo record;
    try {
      record = ConvertEntry(FSettings, job, std::move(st), FOut, FConsole, FReaderImaging, FConfig.packing);
    } catch (...) {
      FReaderMemory.Release();
      throw;
    }
    FReaderMemory.Release();
    FConsole.Flush();
    return record;
  }

  void Stop() {
    {
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FWorkCv.notify_all();
    FSlotCv.notify_all();
    FReaderCv.notify_all();
  }

  void Fail(std::exception_ptr e) {
    {
      std::lock_guard lock(FMutex);
      if (!FError) FError = std::move(e);
    }
    Stop();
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
    for (size_t i = 0; i < FJobs.size();) {
      {
        std::unique_lock lock(FMutex);
        if (FSlots[i].state != TSlotState::Unread) {  // located early
          ++i;
          continue;
        }
        // Room in the budget, or nothing ahead at all: an entry never waits for itself.
        FReaderCv.wait(lock, [&] { return FStop || HasReaderWork() || FAhead < FConfig.budget || FAhead == 0; });
        if (FStop) return;
        if (HasReaderWork()) {
          ServeOne(lock);
          continue;
        }
      }
      TEntryLoad load = FSource.Locate(FJobs[i].job, FConfig.entryMemory);
      FReaderMemory.Release();  // what a located entry holds counts against the read-ahead budget
      std::lock_guard lock(FMutex);
      Enqueue(i, std::move(load), false);
      ++i;
    }
  }

  // The largest entries go first, so that the longest jobs do not start last; each is still
  // written in its turn.
  void ReadEarly() {
    std::vector<size_t> big;
    for (size_t i = 0; i < FJobs.size(); ++i) {
      if (FJobs[i].sizeHint >= FConfig.earlyMinSize) big.push_back(i);
    }
    std::erase_if(big, [&](size_t i) { return IsMember(i); });  // done from their leader's output
    std::stable_sort(big.begin(), big.end(), [&](size_t a, size_t b) { return FJobs[a].sizeHint > FJobs[b].sizeHint; });
    int64_t planned = 0;
    for (const size_t i : big) {
      const int64_t expected = std::min(FJobs[i].sizeHint, FConfig.entryMemory);
      if (planned + expected > FConfig.earlyBudget) continue;
      planned += expected;
      TEntryLoad load = FSource.Locate(FJobs[i].job, FConfig.entryMemory);
      FReaderMemory.Release();
      std::lock_guard lock(FMutex);
      if (FStop) return;
      Enqueue(i, std::move(load), true);
    }
  }

  // Caller holds the lock.
  bool HasReaderWork() const {
    return !FHandbacks.empty() || (!FStreams.empty() && *FStreams.begin() == FWriterNext);
  }

  void ServeUntilWritten() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FReaderCv.wait(lock, [&] { return FStop || FWriterDone || HasReaderWork(); });
      if (FStop || FWriterDone) return;
      ServeOne(lock);
    }
  }

  // An entry handed back by a worker, or one to be streamed now that its turn has come; on the
  // reading thread, which owns the registry and may hold more than a worker.
  void ServeOne(std::unique_lock<std::mutex>& lock) {
    if (!FHandbacks.empty()) {
      const size_t i = FHandbacks.back();
      FHandbacks.pop_back();
      lock.unlock();
      TSlot& s = FSlots[i];
      const TEntryJob& job = FJobs[i].job;
      s.load = FSource.Locate(job, FConfig.entryMemory);
      const TPrepared done = Prepare(s, job, FReaderImaging);
      FReaderMemory.Release();
      lock.lock();
      if (done == TPrepared::TooLarge) {
        (s.early ? FEarlyAhead : FAhead) -= s.charge;
        s.charge = 0;
        s.state = TSlotState::Streaming;
        FStreams.insert(i);
        FReaderCv.notify_all();
      } else {
        Finish(i);
      }
      return;
    }
    // Everything before it is written, and the writer waits for it: the output is this
    // thread's until the entry is done.
    const size_t i = *FStreams.begin();
    FStreams.erase(FStreams.begin());
    lock.unlock();
    TSlot& s = FSlots[i];
    try {
      s.record = Stream(FJobs[i].job);
    } catch (...) {
      s.error = std::current_exception();
    }
    lock.lock();
    s.state = TSlotState::Written;
    FSlotCv.notify_all();
  }

  // ---- the workers ----

  void Work() {
    platform::NameThisThread("pakmill-work");
    try {
      TMemoryHolder memory(FMemory, TMemoryWait::HandBack);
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
        const TPrepared done = Prepare(s, FJobs[i].job, imaging);
        memory.Release();
        if (done == TPrepared::TooLarge) {
          std::lock_guard lock(FMutex);
          s.state = TSlotState::Handback;
          FHandbacks.push_back(i);
          FReaderCv.notify_all();
          continue;
        }
        WaitInFileIfNeeded(i);
        std::lock_guard lock(FMutex);
        Finish(i);
      }
    } catch (...) {  // nothing may leave a thread: the run's one failure path reports it
      Fail(std::current_exception());
    }
  }

  // An entry finished ahead of its turn, beyond what may wait in memory, waits in a file.
  void WaitInFileIfNeeded(size_t i) {
    TSlot& s = FSlots[i];
    {
      std::lock_guard lock(FMutex);
      if (!s.output || i == FWriterNext || FWaiting + s.output->MemoryBytes() <= FConfig.waitMemory) return;
    }
    try {
      s.output->MoveToFile();
    } catch (const ESpillError&) {  // no file to be had: it waits in memory after all
    }
  }

  // The entry is converted (caller holds the lock).
  void Finish(size_t i) {
    TSlot& s = FSlots[i];
    (s.early ? FEarlyAhead : FAhead) -= s.charge;
    s.charge = s.output ? s.output->MemoryBytes() : 0;
    FWaiting += s.charge;
    s.state = TSlotState::Done;
    FSlotCv.notify_all();
    FReaderCv.notify_all();
  }

  // Loading, detection, conversion and deflate (into memory or a file); what the ZIP writer
  // does with that waits for the writer. A failure is kept for the writer to report; an entry
  // that does not fit in memory (or its temporary file) is given back, with nothing printed.
  TPrepared Prepare(TSlot& s, const TEntryJob& job, TImagingState& imaging) {
    try {
      PrepareOrThrow(s, job, imaging);
    } catch (const std::bad_alloc&) {
      ClearWork(s);
      return TPrepared::TooLarge;
    } catch (const ESpillError&) {
      ClearWork(s);
      return TPrepared::TooLarge;
    } catch (...) {
      ClearWork(s);
      try {
        RethrowForEntry(job);
      } catch (...) {
        s.error = std::current_exception();
      }
    }
    return TPrepared::Done;
  }

  static void ClearWork(TSlot& s) {
    s.output.reset();
    s.direct.reset();
    s.load = TEntryLoad();
    s.deflated = false;
  }

  void PrepareOrThrow(TSlot& s, const TEntryJob& job, TImagingState& imaging) {
    s.console = TBufferConsole();
    s.console.SetNameStyle(FConsole.NameStyle());
    TEntryContent content;
    try {
      content = TEntrySource::Load(s.load, FConfig.entryMemory);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const ESpillError&) {
      throw;
    } catch (...) {
      // A plain run starts the line of an entry whose name and size it knows without reading
      // it, and only then meets the damage.
      const int64_t head = s.load.HeadSize();
      if (head >= 0 && !DetectReadsData(job.name, head)) s.console.Out(ProgressHead(job, job.name, head, FConsole.NameStyle()));
      throw;
    }
    TConvertedEntry conv = ConvertStage(FSettings, job, std::move(content.stream), &s.console, imaging, content.Block());
    s.finalName = std::move(conv.finalName);
    s.unicodeName = std::move(conv.unicodeName);
    s.converted = conv.mark != nullptr;
    s.detectedName = std::move(conv.detectedName);
    s.reusable = !conv.convertersTried;
    s.mark = conv.mark;
    s.sourceSize = conv.size;
    s.size = conv.stream->Size();
    if (s.size > 0) {
      // The packer itself: the same deflater calls and so the same bytes, and the same decision
      // to store.
      auto packed = std::make_unique<TEntryData>(FConfig.entryMemory);
      TEntryDataWriter writer(*packed);
      bool aborted = false;
      const uint32_t crc = ZPack(writer, *conv.stream, aborted, FConfig.packing);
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
  }

  // ---- the writer: the output and the console, in listing order ----

  void Write() {
    platform::NameThisThread("pakmill-write");
    try {
      TMemoryHolder memory(FMemory, TMemoryWait::CheckOnly);
      for (size_t i = 0; i < FJobs.size(); ++i) {
        TSlot& s = FSlots[i];
        if (s.state == TSlotState::Shared && !TakeShared(i)) {
          // The leader's output cannot serve it: the reading thread does the entry itself.
          std::lock_guard lock(FMutex);
          s.state = TSlotState::Handback;
          FHandbacks.push_back(i);
          FReaderCv.notify_all();
        } else if (s.state == TSlotState::Shared) {
          std::lock_guard lock(FMutex);
          s.state = TSlotState::Done;
        }
        {
          std::unique_lock lock(FMutex);
          FSlotCv.wait(lock, [&] { return FStop || s.state == TSlotState::Done || s.state == TSlotState::Written; });
          if (FStop) return;
        }
        if (s.state == TSlotState::Written) {
          if (s.error) std::rethrow_exception(s.error);
          Keep(FJobs[i].job, std::move(s.record));
        } else {
          WriteSlot(s, FJobs[i].job, i);
        }
        std::lock_guard lock(FMutex);
        FWaiting -= s.charge;
        s = TSlot();
        s.state = TSlotState::Done;
        FWriterNext = i + 1;
        FReaderCv.notify_all();
      }
    } catch (...) {
      Fail(std::current_exception());
      return;
    }
    std::lock_guard lock(FMutex);
    FWriterDone = true;
    FReaderCv.notify_all();
  }

  void WriteSlot(TSlot& s, const TEntryJob& job, size_t i) {
    s.console.ReplayTo(FConsole);
    if (s.error) std::rethrow_exception(s.error);
    try {
      TFileInfo record;
      if (s.deflated) {
        record = ZipPackedHeader(FOut, s.finalName, s.size, s.crc, s.output->Size(), s.unicodeName, NameForm(FSettings));
        s.output->WriteTo(FOut);
      } else {
        const std::unique_ptr<TStream> data = s.output ? s.output->OpenStream() : std::move(s.direct);
        record = ZipOne(FOut, s.finalName, *data, s.size <= 0, FConsole, s.unicodeName, NameForm(FSettings),
                        FConfig.packing);
      }
      record.converted = s.converted;
      record.mark = s.mark;
      record.sourceSize = s.sourceSize;
      FConsole.Out(ProgressDone(record));
      FConsole.Flush();
      Keep(job, std::move(record));
    } catch (...) {
      RethrowForEntry(job);
    }
    KeepShared(i, s);
  }

  // A written entry's record kept for the central directory, and the run's observer told.
  void Keep(const TEntryJob& job, TFileInfo record) {
    FFiles.push_back(std::move(record));
    if (FSettings.observer != nullptr) FSettings.observer->EntryWritten(job.index, FFiles.back());
  }

  const TRunSettings& FSettings;
  std::span<const TPipelineJob> FJobs;
  const TEntrySource& FSource;
  const TPipelineConfig FConfig;
  TStream& FOut;
  TConsole& FConsole;
  const TImagingState& FImaging;
  TImagingState FReaderImaging;  // the reading thread's, for the entries it does itself
  std::vector<TFileInfo>& FFiles;

  std::vector<std::thread> FWorkers;
  std::thread FWriter;
  std::mutex FMutex;
  std::condition_variable FWorkCv;    // workers: something is ready, or the end
  std::condition_variable FSlotCv;    // writer: an entry is finished
  std::condition_variable FReaderCv;  // reader: room in the budget, an entry handed back, the end
  std::vector<TSlot> FSlots;
  // Largest first; of equal sizes the earlier entry.
  std::priority_queue<std::pair<int64_t, size_t>, std::vector<std::pair<int64_t, size_t>>,
                      decltype([](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first < b.first : a.second > b.second;
                      })>
      FReady;
  std::vector<size_t> FLeader;    // the first entry with the same content, or the entry itself
  std::vector<size_t> FLastUse;   // of a leader: its last member
  std::map<size_t, TSharedResult> FShared;  // the writer's: leaders' outputs kept for members
  int64_t FSharedMemory = 0;      // what FShared holds in memory
  std::vector<size_t> FHandbacks;  // entries a worker could not hold
  std::set<size_t> FStreams;       // entries to be streamed by the reading thread, in their turn
  int64_t FAhead = 0;              // expected memory of entries located in order, not yet converted
  int64_t FEarlyAhead = 0;         // the same for the entries located early
  int64_t FWaiting = 0;            // memory of converted entries waiting for the writer
  size_t FWriterNext = 0;
  bool FReaderDone = false;
  bool FWriterDone = false;
  bool FStop = false;
  std::exception_ptr FError;
  // What the conversions hold at once, across every thread; the reading thread's share, made on
  // the thread that runs the pipeline.
  TMemoryAccount FMemory;
  TMemoryHolder FReaderMemory;
};

}  // namespace

void RunPipeline(const TRunSettings& settings, std::span<const TPipelineJob> jobs, const TEntrySource& source,
                 const TPipelineConfig& config, TStream& out, TConsole& console, const TImagingState& imaging,
                 std::vector<TFileInfo>& files) {
  TPipeline p(settings, jobs, source, config, out, console, imaging, files);
  p.Run();
}

}  // namespace pakmill
