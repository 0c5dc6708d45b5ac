/*
 * Sets or removes an environment variable through setenv and unsetenv, overwriting any existing
 * value.
 */
#include <stdlib.h>

#include "support/env.h"

namespace pakmill::testing {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace pakmill::testing
