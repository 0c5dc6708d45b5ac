#include "pakmill/pipeline/workers.h"

#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "platform/platform.h"
#include "shared/membudget.h"

namespace pakmill {

bool TPipelineWorkers::Start(int count) {
  try {
    FThreads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) FThreads.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {  // short of threads or memory: fewer do the same work
  } catch (const std::bad_alloc&) {
  }
  return !FThreads.empty();
}

void TPipelineWorkers::End() {
  if (FThreads.empty()) return;
  FBoard.Stop();
  for (std::thread& w : FThreads) w.join();
  FThreads.clear();
}

void TPipelineWorkers::Work() {
  platform::NameThisThread("pakmill-work");
  try {
    TMemoryHolder memory(FBoard.Memory(), TMemoryWait::HandBack);
    TImagingState imaging = FImaging;
    while (const std::optional<size_t> next = FBoard.NextReady()) {
      const size_t i = *next;
      const TPrepared done = FPreparer.Prepare(FBoard.Slot(i), FBoard.Job(i).job, imaging);
      memory.Release();
      if (done == TPrepared::TooLarge) {
        FBoard.HandBack(i);
        continue;
      }
      WaitInFileIfNeeded(i);
      FBoard.Finished(i);
    }
  } catch (...) {  // nothing may leave a thread: the run's one failure path reports it
    FBoard.Fail(std::current_exception());
  }
}

void TPipelineWorkers::WaitInFileIfNeeded(size_t i) {
  TSlot& s = FBoard.Slot(i);
  if (!s.output || FBoard.MayWaitInMemory(i, s.output->MemoryBytes())) return;
  try {
    s.output->MoveToFile();
  } catch (const ESpillError&) {  // no file to be had: it waits in memory after all
  }
}

}  // namespace pakmill
