/*
 * Carries each entry from the reading thread through the ready queue to a worker and on to the
 * writer, each role sleeping on its own condition variable under one mutex. An entry's charge goes
 * with it: Enqueue adds it to a read-ahead figure, Finish replaces it with the packed size in
 * FWaiting, and Written takes that off. Entries only the reading thread can do return through
 * FHandbacks and FStreams.
 */
#include "pakmill/pipeline/board.h"

#include <algorithm>
#include <map>

namespace pakmill {

TPipelineBoard::TPipelineBoard(std::span<const TPipelineJob> jobs, const TEntrySource& source,
                               const TPipelineConfig& config, int64_t memoryBudget)
    : FJobs(jobs), FConfig(config), FSlots(jobs.size()), FMemory(memoryBudget) {
  FLeader.resize(FJobs.size());
  FLastUse.assign(FJobs.size(), 0);
  std::map<TEntrySource::TShareKey, size_t> first;
  // For entries 0, 2 and 5 with one key, FLeader[2] and FLeader[5] become 0 and FLastUse[0] ends
  // as 5. A member's index is above its leader's, so 0 can stand for no member.
  for (size_t i = 0; i < FJobs.size(); ++i) {
    FLeader[i] = i;
    std::optional<TEntrySource::TShareKey> key = source.ShareKey(FJobs[i].job);
    if (!key) continue;
    const auto [at, added] = first.try_emplace(std::move(*key), i);
    if (added) continue;
    FLeader[i] = at->second;
    FLastUse[at->second] = i;
  }
}

TSlot& TPipelineBoard::Slot(size_t i) {
  std::lock_guard lock(FMutex);
  return SlotLocked(i);
}

TSlot& TPipelineBoard::SlotLocked(size_t i) {
  std::unique_ptr<TSlot>& s = FSlots[i];
  if (!s) {
    s = std::make_unique<TSlot>();
    s->state = StateLocked(i);
  }
  return *s;
}

// A written entry has no slot and reads as Unread or Shared again, so NextInOrder compares with
// FWriterNext first.
TSlotState TPipelineBoard::StateLocked(size_t i) const {
  if (FSlots[i]) return FSlots[i]->state;
  return IsMember(i) ? TSlotState::Shared : TSlotState::Unread;
}

// The hint counts only up to entryMemory: with a 16 MiB limit, a 40 MiB hint and 2 MiB loaded give
// 16 MiB, while 20 MiB already loaded counts in full.
int64_t TPipelineBoard::Expected(size_t i, const TEntryLoad& load) const {
  return std::max(load.MemoryBytes(), std::min(FJobs[i].sizeHint, FConfig.entryMemory));
}

// ---- the reading thread ----

bool TPipelineBoard::HasReaderWork() const {
  return !FHandbacks.empty() || (!FStreams.empty() && *FStreams.begin() == FWriterNext);
}

TReaderStep TPipelineBoard::TakeReaderWork() {
  if (!FHandbacks.empty()) {
    const size_t i = FHandbacks.back();
    FHandbacks.pop_back();
    return {TReaderStep::Handback, i};
  }
  // Everything before it is written, and the writer waits for it: the output is the reading
  // thread's until the entry is done.
  const size_t i = *FStreams.begin();
  FStreams.erase(FStreams.begin());
  return {TReaderStep::Stream, i};
}

// A Handback or Stream step names another entry and leaves i unlocated, so the caller has to ask
// for i again.
TReaderStep TPipelineBoard::NextInOrder(size_t i) {
  std::unique_lock lock(FMutex);
  // Written already (a member, or located early), located early, or shared.
  if (i < FWriterNext || StateLocked(i) != TSlotState::Unread) return {TReaderStep::Skip, i};
  // Room in the budget and not too many entries ahead of the writer, or nothing ahead at all:
  // an entry never waits for itself. At the bound on entries, it waits until the writer has
  // taken half of them, so that the threads work in batches rather than one wake-up each per
  // entry written.
  const int64_t most = static_cast<int64_t>(i - FWriterNext) >= FConfig.entriesAhead
                           ? std::max<int64_t>(1, FConfig.entriesAhead / 2)
                           : FConfig.entriesAhead;
  // FAhead is compared before this entry's charge is added, so the last one admitted may pass the
  // budget: at 63 of 64 MiB, a 16 MiB entry still goes in.
  FReaderCv.wait(lock, [&] {
    return FStop || HasReaderWork() || i <= FWriterNext ||
           (FAhead < FConfig.budget && static_cast<int64_t>(i - FWriterNext) < most);
  });
  if (FStop) return {TReaderStep::Stop, i};
  if (HasReaderWork()) return TakeReaderWork();
  return {TReaderStep::Locate, i};
}

TReaderStep TPipelineBoard::NextAfterReading() {
  std::unique_lock lock(FMutex);
  FReaderCv.wait(lock, [&] { return FStop || FWriterDone || HasReaderWork(); });
  if (FStop || FWriterDone) return {};
  return TakeReaderWork();
}

bool TPipelineBoard::Enqueue(size_t i, TEntryLoad load, bool early) {
  std::lock_guard lock(FMutex);
  if (FStop) return false;
  TSlot& s = SlotLocked(i);
  s.charge = Expected(i, load);
  s.load = std::move(load);
  s.early = early;
  s.state = TSlotState::Ready;
  (early ? FEarlyAhead : FAhead) += s.charge;
  FReady.push({FJobs[i].sizeHint, i});
  FWorkCv.notify_one();
  return true;
}

void TPipelineBoard::HandbackPrepared(size_t i, bool tooLarge) {
  std::lock_guard lock(FMutex);
  if (!tooLarge) {
    Finish(i);
    return;
  }
  TSlot& s = SlotLocked(i);
  (s.early ? FEarlyAhead : FAhead) -= s.charge;
  // Its read-ahead share is already given back; zero keeps Written from taking it off FWaiting,
  // where it was never added.
  s.charge = 0;
  s.state = TSlotState::Streaming;
  FStreams.insert(i);
  FReaderCv.notify_all();
}

void TPipelineBoard::StreamWritten(size_t i) {
  std::lock_guard lock(FMutex);
  SlotLocked(i).state = TSlotState::Written;
  FSlotCv.notify_all();
}

void TPipelineBoard::Drop(size_t i) {
  std::lock_guard lock(FMutex);
  FSlots[i].reset();
}

void TPipelineBoard::ReaderDone() {
  {
    std::lock_guard lock(FMutex);
    FReaderDone = true;
  }
  FWorkCv.notify_all();
}

// ---- the workers ----

std::optional<size_t> TPipelineBoard::NextReady() {
  std::unique_lock lock(FMutex);
  FWorkCv.wait(lock, [&] { return FStop || !FReady.empty() || FReaderDone; });
  // FReaderDone alone does not end a worker: what is still queued is handed out first, whereas
  // FStop leaves it.
  if (FStop || FReady.empty()) return std::nullopt;
  const size_t i = FReady.top().second;
  FReady.pop();
  SlotLocked(i).state = TSlotState::Running;
  return i;
}

bool TPipelineBoard::MayWaitInMemory(size_t i, int64_t bytes) {
  std::lock_guard lock(FMutex);
  return i == FWriterNext || FWaiting + bytes <= FConfig.waitMemory;
}

void TPipelineBoard::Finished(size_t i) {
  std::lock_guard lock(FMutex);
  Finish(i);
}

void TPipelineBoard::Finish(size_t i) {
  TSlot& s = SlotLocked(i);
  (s.early ? FEarlyAhead : FAhead) -= s.charge;
  // An entry located at 16 MiB and packed to 3 lowers its read-ahead figure by 16 and raises
  // FWaiting by 3; without output it adds nothing.
  s.charge = s.output ? s.output->MemoryBytes() : 0;
  FWaiting += s.charge;
  s.state = TSlotState::Done;
  FSlotCv.notify_all();
  FReaderCv.notify_all();
}

void TPipelineBoard::HandBack(size_t i) {
  std::lock_guard lock(FMutex);
  SlotLocked(i).state = TSlotState::Handback;
  FHandbacks.push_back(i);
  FReaderCv.notify_all();
}

// ---- the writer ----

void TPipelineBoard::SharedTaken(size_t i) {
  std::lock_guard lock(FMutex);
  // No wake-up is needed: only the writer waits on FSlotCv, and the writer is the caller here.
  SlotLocked(i).state = TSlotState::Done;
}

bool TPipelineBoard::WaitForTurn(size_t i) {
  std::unique_lock lock(FMutex);
  FSlotCv.wait(lock, [&] {
    const TSlotState state = StateLocked(i);
    return FStop || state == TSlotState::Done || state == TSlotState::Written;
  });
  return !FStop;
}

void TPipelineBoard::Written(size_t i) {
  std::lock_guard lock(FMutex);
  if (FSlots[i]) FWaiting -= FSlots[i]->charge;
  FSlots[i].reset();
  // Moving on can make room for the reader and can bring the first entry of FStreams to its turn,
  // hence the wake-up.
  FWriterNext = i + 1;
  FReaderCv.notify_all();
}

void TPipelineBoard::WriterDone() {
  std::lock_guard lock(FMutex);
  FWriterDone = true;
  FReaderCv.notify_all();
}

// ---- any thread ----

void TPipelineBoard::Stop() {
  {
    std::lock_guard lock(FMutex);
    FStop = true;
  }
  FWorkCv.notify_all();
  FSlotCv.notify_all();
  FReaderCv.notify_all();
}

// The failure is stored before the flag is raised, and the lock is released first because Stop
// takes the same mutex, which is not recursive.
void TPipelineBoard::Fail(std::exception_ptr e) {
  {
    std::lock_guard lock(FMutex);
    if (!FError) FError = std::move(e);
  }
  Stop();
}

std::exception_ptr TPipelineBoard::Error() {
  std::lock_guard lock(FMutex);
  return FError;
}

}  // namespace pakmill
