/*
 * Creates a randomly named directory, writes test files below it, and deletes the tree on
 * destruction. FPath is set only once a directory has really been created, so a constructed object
 * has its own one.
 */
#include "support/tempdir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pakmill::testing {

TTempDir::TTempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // The clock is mixed into the seed so that names still differ between runs where random_device
  // gives a repeatable sequence.
  std::mt19937_64 rng(std::random_device{}() ^
                      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p = base / ("pakmill-test-" + std::to_string(rng() % 1000000000u));
    // create_directory is false when the name exists already: then another name.
    if (std::filesystem::create_directory(p)) {
      FPath = p.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing filesystem_error,
  // which would end the program if it left a destructor.
  std::filesystem::remove_all(FPath, ec);
}

std::string TTempDir::WriteFile(std::string_view relName, std::span<const uint8_t> data) const {
  const std::filesystem::path p = std::filesystem::path(FPath) / std::string(relName);
  // Needed for a nested relName such as "a/b.txt", because ofstream does not create folders.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.generic_string();
}

std::string TTempDir::WriteFile(std::string_view relName, std::string_view text) const {
  return WriteFile(relName, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace pakmill::testing
