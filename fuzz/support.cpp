#include "support.h"

#include "shared/membudget.h"

namespace pakmill::fuzz {

void FuzzInit() {
  // The budget the calling thread's checks use outside a run, for the whole process.
  static TMemoryAccount account(kFuzzMemoryBudget);
  static const TMemoryHolder holder(account, TMemoryWait::CheckOnly);
}

}  // namespace pakmill::fuzz
