// The log call of library code. The log has no sink in pakmill: every report is accepted and
// dropped, with no output and no effect on the run. Tests may observe reports through a hook.
//
// Thread safety: e_WriteLog may be called on any thread, many at once; the observer runs on
// the calling thread. SetLogObserverForTesting is for single-threaded moments of a test only.
#pragma once

#include <functional>
#include <string_view>

namespace pakmill {

enum TMsgType { Fatal, Warning, Notify };

void e_WriteLog(std::string_view TextLine, TMsgType RecordCategory, bool WriteTime) noexcept;

// Test seam: receives every report while set; pass an empty function to remove it.
using TLogObserver = std::function<void(std::string_view, TMsgType)>;
void SetLogObserverForTesting(TLogObserver observer);

}  // namespace pakmill
