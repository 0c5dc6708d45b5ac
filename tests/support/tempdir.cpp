#include "support/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace pakmill::testing {

TTempDir::TTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "pakmill-test-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = buf.data();
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string TTempDir::WriteFile(std::string_view relName, std::span<const uint8_t> data) const {
  const std::filesystem::path p = std::filesystem::path(FPath) / std::string(relName);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

std::string TTempDir::WriteFile(std::string_view relName, std::string_view text) const {
  return WriteFile(relName, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace pakmill::testing
