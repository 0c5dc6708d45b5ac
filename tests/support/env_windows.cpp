#include <stdlib.h>

#include "support/env.h"

namespace pakmill::testing {

// The C runtime's copy and the process's environment (which GetTempPathW reads) both change;
// an empty value removes the variable.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace pakmill::testing
