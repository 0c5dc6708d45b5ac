// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pakmill::testing {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }  // without a trailing "/"
  // Writes a file (creating parent folders) and returns its full path.
  std::string WriteFile(std::string_view relName, std::span<const uint8_t> data) const;
  std::string WriteFile(std::string_view relName, std::string_view text) const;

 private:
  std::string FPath;
};

}  // namespace pakmill::testing
