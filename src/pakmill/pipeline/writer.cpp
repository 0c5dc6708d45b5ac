/*
 * Walks the entries by index and brings each to the output in its turn. A member first tries to
 * fill its slot from its leader's kept output, and is handed back when there is none. An entry
 * already streamed only has its record kept, while any other goes through WriteEntry, which may in
 * turn keep its output for later members. FShared links the two ends, and FSharedMemory follows
 * what it holds in memory.
 */
#include "pakmill/pipeline/writer.h"

#include <exception>
#include <utility>

#include "pakmill/entrystage.h"
#include "platform/platform.h"
#include "shared/membudget.h"

namespace pakmill {

void TPipelineWriter::Run() {
  platform::NameThisThread("pakmill-write");
  try {
    TMemoryHolder memory(FBoard.Memory(), TMemoryWait::CheckOnly);
    for (size_t i = 0; i < FBoard.Count(); ++i) {
      // A member's slot is the writer's until it is taken from the leader or handed back.
      if (FBoard.IsMember(i)) {
        if (TakeShared(i)) {
          FBoard.SharedTaken(i);
        } else {
          // The leader's output cannot serve it: the reading thread does the entry itself.
          FBoard.HandBack(i);
        }
      }
      if (!FBoard.WaitForTurn(i)) return;
      TSlot& s = FBoard.Slot(i);
      if (s.state == TSlotState::Written) {
        if (s.error) std::rethrow_exception(s.error);
        Keep(FBoard.Job(i).job, std::move(s.record));
      } else {
        WriteEntry(i);
      }
      FBoard.Written(i);
    }
  } catch (...) {
    FBoard.Fail(std::current_exception());
    return;
  }
  // Reached only once every entry is written; a stopped or failed run returns earlier.
  FBoard.WriterDone();
}

bool TPipelineWriter::TakeShared(size_t i) {
  const size_t leader = FBoard.Leader(i);
  const auto at = FShared.find(leader);
  if (at == FShared.end()) return false;
  TSlot& s = FBoard.Slot(i);
  const TEntryJob& job = FBoard.Job(i).job;
  const TSharedResult& r = at->second;
  s.console = TBufferConsole();
  s.console.SetNameStyle(FConsole.NameStyle());
  try {
    TConvertedEntry conv = NamingStage(FSettings, job, job.name + r.suffix, r.size, s.console);
    s.finalName = std::move(conv.finalName);
    s.unicodeName = std::move(conv.unicodeName);
  } catch (...) {
    try {
      // RethrowForEntry leaves by throwing, so the inner try catches its exception for the slot.
      // The member still counts as taken, and WriteEntry raises the error after replaying the
      // console.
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
  // The last member drops the kept output. Its bytes are subtracted before the erase, which leaves
  // `r` dangling; the slot's own shared pointer keeps the data alive.
  if (FBoard.LastUse(leader) == i) {
    FSharedMemory -= r.output->MemoryBytes();
    FShared.erase(at);
  }
  return true;
}

void TPipelineWriter::KeepShared(size_t i, TSlot& s) {
  if (FBoard.LastUse(i) <= i || !s.reusable || !s.output || s.error) return;
  const std::string& name = FBoard.Job(i).job.name;
  // Without this, substr below would throw for a detected name shorter than the original. Nothing
  // is kept then, so the members are handed back.
  if (s.detectedName.size() < name.size()) return;
  try {
    if (FSharedMemory + s.output->MemoryBytes() > FBoard.Config().waitMemory) s.output->MoveToFile();
  } catch (const ESpillError&) {  // no file to be had: it waits in memory after all
  }
  // Asked again after a possible move to a file, so the total counts only what is still in memory.
  FSharedMemory += s.output->MemoryBytes();
  // The suffix is what follows the original name: "snd" detected as "snd.wav" keeps ".wav", and a
  // member "hit" becomes "hit.wav".
  FShared[i] = TSharedResult{s.detectedName.substr(name.size()), s.size, s.deflated, s.crc, s.output};
}

void TPipelineWriter::WriteEntry(size_t i) {
  TSlot& s = FBoard.Slot(i);
  const TEntryJob& job = FBoard.Job(i).job;
  s.console.ReplayTo(FConsole);
  // Thrown outside the try below, so a kept failure does not pass through RethrowForEntry here.
  if (s.error) std::rethrow_exception(s.error);
  try {
    TFileInfo record;
    if (s.deflated) {
      record = ZipPackedHeader(FOut, s.finalName, s.size, s.crc, s.output->Size(), s.unicodeName, NameForm(FSettings));
      s.output->WriteTo(FOut);
    } else {
      const std::unique_ptr<TStream> data = s.output ? s.output->OpenStream() : std::move(s.direct);
      record = ZipOne(FOut, s.finalName, *data, s.size <= 0, FConsole, s.unicodeName, NameForm(FSettings),
                      FBoard.Config().packing);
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

void TPipelineWriter::Keep(const TEntryJob& job, TFileInfo record) {
  FFiles.push_back(std::move(record));
  if (FSettings.observer != nullptr) FSettings.observer->EntryWritten(job.index, FFiles.back());
}

}  // namespace pakmill
