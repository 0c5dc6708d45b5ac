// Whole files as bytes, for tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pakmill::testing {

// The file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The same, and a missing file fails the test that asked for it.
inline std::vector<uint8_t> ReadExistingFile(const std::string& path) {
  EXPECT_TRUE(std::ifstream(path, std::ios::binary).good()) << "missing file " << path;
  return ReadFileBytes(path);
}

// A fixture under tests/fixtures, e.g. "zip/infozip.zip".
inline std::vector<uint8_t> ReadFixtureFile(const std::string& rel) {
  return ReadExistingFile(std::string(PAKMILL_FIXTURES_DIR) + "/" + rel);
}

}  // namespace pakmill::testing
