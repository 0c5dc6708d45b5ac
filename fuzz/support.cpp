#include "support.h"

#include <cstdlib>

namespace pakmill::fuzz {

void FuzzInit() {
  static const bool done = [] {
    setenv("PAKMILL_MEMORY_BUDGET_MB", "256", 0);
    return true;
  }();
  (void)done;
}

}  // namespace pakmill::fuzz
