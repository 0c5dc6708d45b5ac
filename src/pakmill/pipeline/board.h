// The board the roles of a run meet on: one slot per entry with its state, the queues between
// the roles (entries ready to convert, entries handed back, entries to stream), the read-ahead
// and waiting budgets, which entries share content, and the run's one failure. Its lock and its
// three condition variables are private: every change of state goes through a method here, which
// takes the lock, changes what it must and wakes whoever waits for that change.
//
// A slot's state says whose it is: Unread, Handback and Streaming, the reading thread's; Running,
// the worker's that took it; Ready, the worker's that takes it (the reading thread filled it
// before); Done and Written, the writer's; Shared, the writer's until it makes it Done or hands
// it back. Whoever a slot belongs to reads and writes its fields without the lock, all but the
// state, which changes only under the lock: a slot passes to another role only through a method
// here, so that what was written before is seen after. A slot is made when its entry is first
// located or taken (until then the entry's state is Unread, or Shared for a member) and goes
// once the entry is written: a run holds slots for the entries between its reader and its
// writer, not for its whole listing.
//
// Thread safety: Count, Job, Leader, IsMember, LastUse, Config and Memory may be called on any
// thread without the lock (the listing, the leaders and the configuration are fixed at
// construction); Slot on any thread, and takes the lock. The methods under "the reading
// thread", "the workers" and "the writer" are called by that role only; Stop, Fail and Error by
// any thread. The lock guards every other field: the queues, the budgets' figures, the writer's
// position, the flags and the failure.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pakmill/entrydata.h"
#include "pakmill/pipeline.h"
#include "shared/membudget.h"

namespace pakmill {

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

// What the reading thread is to do next (TPipelineBoard::NextInOrder, NextAfterReading).
struct TReaderStep {
  enum TKind {
    Stop,      // the run is stopped, or (after reading) everything is written
    Skip,      // the entry was located early: on to the next one
    Locate,    // there is room: locate the entry and enqueue it
    Handback,  // do `entry` here, a worker could not hold it
    Stream,    // stream `entry` now: its turn has come
  };
  TKind kind = Stop;
  size_t entry = 0;
};

class TPipelineBoard {
 public:
  // Finds the entries that share content (the reading thread: the source's registry is its).
  TPipelineBoard(std::span<const TPipelineJob> jobs, const TEntrySource& source, const TPipelineConfig& config,
                 int64_t memoryBudget);
  TPipelineBoard(const TPipelineBoard&) = delete;
  TPipelineBoard& operator=(const TPipelineBoard&) = delete;

  // ---- any thread, without the lock ----

  size_t Count() const { return FJobs.size(); }
  const TPipelineJob& Job(size_t i) const { return FJobs[i]; }
  // The slot's fields belong to the role its state names (see above). Made when first asked
  // for; not to be asked for once the entry is written (or dropped).
  TSlot& Slot(size_t i);
  const TPipelineConfig& Config() const { return FConfig; }
  // What the conversions hold at once, across every thread.
  TMemoryAccount& Memory() { return FMemory; }

  // Entries with the same stored bytes (deduplicated resources, or a hostile archive's records
  // pointing at one stream) and names that detection and the converters treat alike are read,
  // detected and packed once: the first of them (the leader) in full, each later one (a member)
  // from the leader's packed data.
  size_t Leader(size_t i) const { return FLeader[i]; }
  bool IsMember(size_t i) const { return FLeader[i] != i; }
  size_t LastUse(size_t leader) const { return FLastUse[leader]; }  // its last member, or 0

  // What a located entry is expected to hold in memory until it is converted.
  int64_t Expected(size_t i, const TEntryLoad& load) const;

  // ---- the reading thread ----

  // For entry `i` of the listing, in order: waits until there is room in the read-ahead budget
  // and in the bound on entries ahead of the writer (or nothing ahead at all: an entry never
  // waits for itself), or work only this thread can do.
  TReaderStep NextInOrder(size_t i);
  // Once everything is located: waits for work only this thread can do, or the end.
  TReaderStep NextAfterReading();
  // Hands a located entry to the workers; false when the run is stopped (the load is dropped).
  bool Enqueue(size_t i, TEntryLoad load, bool early);
  // A handed-back entry is prepared (`tooLarge`: it cannot be held, and is streamed in its turn).
  void HandbackPrepared(size_t i, bool tooLarge);
  // A streamed entry is written (its record, or its failure, is in the slot).
  void StreamWritten(size_t i);
  // Nothing more will be enqueued.
  void ReaderDone();
  // The run on one thread is done with entry `i`: its slot goes.
  void Drop(size_t i);

  // ---- the workers ----

  // The largest ready entry (of equal sizes the earlier), now Running; nothing when the run is
  // stopped, or nothing is ready and nothing more will be.
  std::optional<size_t> NextReady();
  // Whether entry `i`, converted, may wait for its turn in memory with `bytes` held: it is the
  // writer's next, or what waits in memory stays within the bound.
  bool MayWaitInMemory(size_t i, int64_t bytes);
  // The entry is converted (also the reading thread's, for an entry handed back).
  void Finished(size_t i);

  // ---- the workers and the writer ----

  // The entry goes to the reading thread: a worker could not hold it, or the writer cannot serve
  // a member from its leader's output.
  void HandBack(size_t i);

  // ---- the writer ----

  // A member is ready to write from its leader's output.
  void SharedTaken(size_t i);
  // Waits until entry `i` is Done or Written; false when the run is stopped.
  bool WaitForTurn(size_t i);
  // Entry `i` is in the archive: its slot emptied, the writer on to the next.
  void Written(size_t i);
  // Every entry is written.
  void WriterDone();

  // ---- any thread ----

  // Stops every role at its next wait.
  void Stop();
  // Keeps the run's first failure and stops.
  void Fail(std::exception_ptr e);
  std::exception_ptr Error();

 private:
  bool HasReaderWork() const;  // the lock is held
  TReaderStep TakeReaderWork();  // the lock is held and HasReaderWork()
  void Finish(size_t i);         // the lock is held
  TSlot& SlotLocked(size_t i);   // the lock is held; made when missing
  TSlotState StateLocked(size_t i) const;  // the lock is held; makes no slot

  const std::span<const TPipelineJob> FJobs;
  const TPipelineConfig FConfig;
  std::vector<std::unique_ptr<TSlot>> FSlots;  // made on first need, gone once written
  std::vector<size_t> FLeader;   // the first entry with the same content, or the entry itself
  std::vector<size_t> FLastUse;  // of a leader: its last member
  TMemoryAccount FMemory;

  std::mutex FMutex;
  std::condition_variable FWorkCv;    // workers: something is ready, or the end
  std::condition_variable FSlotCv;    // writer: an entry is finished
  std::condition_variable FReaderCv;  // reader: room in the budget, an entry handed back, the end
  // (size hint, entry): the largest first; of equal sizes the earlier entry.
  using TReadyEntry = std::pair<int64_t, size_t>;
  struct TLaterToConvert {
    bool operator()(const TReadyEntry& a, const TReadyEntry& b) const {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    }
  };
  std::priority_queue<TReadyEntry, std::vector<TReadyEntry>, TLaterToConvert> FReady;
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
};

}  // namespace pakmill
