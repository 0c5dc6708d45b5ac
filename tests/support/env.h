// An environment variable set for the life of the object, then put back as it was, unset
// again when it was not set.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace pakmill::testing {

// Sets `name` to `value`, or removes it for std::nullopt (env_posix.cpp, env_windows.cpp).
void SetEnv(const std::string& name, const std::optional<std::string>& value);

class TScopedEnv {
 public:
  TScopedEnv(std::string name, const std::string& value) : FName(std::move(name)) {
    if (const char* old = std::getenv(FName.c_str())) FOld = old;
    SetEnv(FName, value);
  }
  ~TScopedEnv() { SetEnv(FName, FOld); }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string FName;
  std::optional<std::string> FOld;
};

}  // namespace pakmill::testing
