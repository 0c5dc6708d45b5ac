/*
 * Feeds located entries to the board, then serves the board until it says stop. Entries with a
 * large enough size hint are enqueued ahead of the rest, which follow by index. An entry handed
 * back is prepared here into its slot, while a streamed one goes straight to the output. What
 * escapes these steps ends in Run, which passes it to the board as the run's failure.
 */
#include "pakmill/pipeline/reader.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "pakmill/entrystage.h"

namespace pakmill {

void TPipelineReader::Run() {
  try {
    ReadAll();
    ServeUntilWritten();
  } catch (...) {
    FMemory.Release();
    FBoard.Fail(std::current_exception());
  }
  FBoard.ReaderDone();
}

void TPipelineReader::ReadAll() {
  ReadEarly();
  const TPipelineConfig& config = FBoard.Config();
  // Only Skip and Locate advance `i`. After a Handback or Stream is served the same index is asked
  // for again, so serving never costs entry `i` its own step.
  for (size_t i = 0; i < FBoard.Count();) {
    const TReaderStep step = FBoard.NextInOrder(i);
    switch (step.kind) {
      case TReaderStep::Stop:
        return;
      case TReaderStep::Skip:
        ++i;
        break;
      case TReaderStep::Handback:
      case TReaderStep::Stream:
        Serve(step);
        break;
      case TReaderStep::Locate: {
        TEntryLoad load = FSource.Locate(FBoard.Job(i).job, config.entryMemory);
        FMemory.Release();  // what a located entry holds counts against the read-ahead budget
        if (!FBoard.Enqueue(i, std::move(load), false)) return;
        ++i;
        break;
      }
    }
  }
}

void TPipelineReader::ReadEarly() {
  const TPipelineConfig& config = FBoard.Config();
  std::vector<size_t> big;
  for (size_t i = 0; i < FBoard.Count(); ++i) {
    if (FBoard.Job(i).sizeHint >= config.earlyMinSize) big.push_back(i);
  }
  std::erase_if(big, [&](size_t i) { return FBoard.IsMember(i); });  // done from their leader's output
  // Stable, so entries with equal hints stay in listing order.
  std::stable_sort(big.begin(), big.end(),
                   [&](size_t a, size_t b) { return FBoard.Job(a).sizeHint > FBoard.Job(b).sizeHint; });
  int64_t planned = 0;
  for (const size_t i : big) {
    const int64_t expected = std::min(FBoard.Job(i).sizeHint, config.entryMemory);
    // Passes over this entry but keeps looking, as a smaller one may still fit: with a budget of
    // 100, expected sizes 70, 50 and 30 give 70 and 30.
    if (planned + expected > config.earlyBudget) continue;
    planned += expected;
    TEntryLoad load = FSource.Locate(FBoard.Job(i).job, config.entryMemory);
    FMemory.Release();
    if (!FBoard.Enqueue(i, std::move(load), true)) return;
  }
}

void TPipelineReader::ServeUntilWritten() {
  for (;;) {
    const TReaderStep step = FBoard.NextAfterReading();
    if (step.kind == TReaderStep::Stop) return;
    Serve(step);
  }
}

void TPipelineReader::Serve(const TReaderStep& step) {
  const size_t i = step.entry;
  if (step.kind == TReaderStep::Handback) {
    FBoard.HandbackPrepared(i, PrepareHere(i) == TPrepared::TooLarge);
    return;
  }
  TSlot& s = FBoard.Slot(i);
  try {
    s.record = Stream(FBoard.Job(i).job);
  } catch (...) {
    // Kept rather than thrown, because StreamWritten must follow either way; the writer rethrows
    // it on finding the entry Written.
    s.error = std::current_exception();
  }
  FBoard.StreamWritten(i);
}

TPrepared TPipelineReader::PrepareHere(size_t i) {
  TSlot& s = FBoard.Slot(i);
  const TEntryJob& job = FBoard.Job(i).job;
  s.load = FSource.Locate(job, FBoard.Config().entryMemory);
  const TPrepared done = FPreparer.Prepare(s, job, FImaging);
  FMemory.Release();
  return done;
}

TFileInfo TPipelineReader::Stream(const TEntryJob& job) {
  std::unique_ptr<TStream> st;
  try {
    st = FSource.OpenStreaming(job);
  } catch (...) {
    RethrowForEntry(job);
  }
  TFileInfo record;
  try {
    record = ConvertEntry(FSettings, job, std::move(st), FOut, FConsole, FImaging, FBoard.Config().packing);
  } catch (...) {
    FMemory.Release();
    throw;
  }
  FMemory.Release();
  FConsole.Flush();
  return record;
}

}  // namespace pakmill
