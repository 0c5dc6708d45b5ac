// The run on one thread: the caller is the reading thread, the worker and the writer, one entry
// after the other; each entry is located, prepared and written before the next is located. An
// entry that cannot be held is streamed, and a member of shared content is written from its
// leader's output, as on several threads.
//
// Thread safety: called on the thread that owns the registry, with no other thread running on
// the board.
#pragma once

#include "pakmill/pipeline/board.h"
#include "pakmill/pipeline/reader.h"
#include "pakmill/pipeline/writer.h"

namespace pakmill {

void RunOnOneThread(TPipelineBoard& board, TPipelineReader& reader, TPipelineWriter& writer);

}  // namespace pakmill
