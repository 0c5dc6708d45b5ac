#include "shared/e_log.h"

#include <utility>

namespace pakmill {

namespace {
TLogObserver& Observer() {
  static TLogObserver observer;
  return observer;
}
}  // namespace

void e_WriteLog(std::string_view TextLine, TMsgType RecordCategory, bool) noexcept {
  try {
    if (Observer()) Observer()(TextLine, RecordCategory);
  } catch (...) {  // the log never fails its caller
  }
}

void SetLogObserverForTesting(TLogObserver observer) { Observer() = std::move(observer); }

}  // namespace pakmill
