// The plain conversion step the tests compare the pipeline with: every entry opened by its
// full virtual name through the registry, converted and written in turn, on the calling
// thread. It is the run as simple as it can be written, and the pipeline must write the same
// bytes and print the same text, which tests check with it at every thread count and under
// every memory bound. The program itself does not contain it (its own library).
//
// Thread safety: as RunPakmill's; everything happens on the calling thread.
#pragma once

#include "pakmill/pakmill.h"

namespace pakmill {

void ConvertEachByName(const TEntryBatch& batch);

}  // namespace pakmill
