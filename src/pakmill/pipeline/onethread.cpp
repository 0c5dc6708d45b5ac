/*
 * Decides for each entry, in listing order, whether it is served from its leader, prepared and
 * written, or streamed straight to the output.
 */
#include "pakmill/pipeline/onethread.h"

namespace pakmill {

void RunOnOneThread(TPipelineBoard& board, TPipelineReader& reader, TPipelineWriter& writer) {
  for (size_t i = 0; i < board.Count(); ++i) {
    const TEntryJob& job = board.Job(i).job;
    const bool fromLeader = board.IsMember(i) && writer.TakeShared(i);
    if (!fromLeader && reader.PrepareHere(i) == TPrepared::TooLarge) {
      writer.Keep(job, reader.Stream(job));
    } else {
      writer.WriteEntry(i);
    }
    board.Drop(i);
  }
}

}  // namespace pakmill
