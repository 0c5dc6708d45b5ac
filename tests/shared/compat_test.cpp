// The stand-ins for what an older standard library lacks: the floating-point from_chars one is
// held to the library's own on the texts a PFM header's scale takes, and the forms around them.
#include "shared/compat.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace pakmill::testing {
namespace {

TEST(CompatFromChars, AgreesWithTheLibraryOnScaleTexts) {
#if defined(_WIN32)
  // The stand-in serves the WebAssembly build (musl's strtod); glibc's stands in for that here.
  // The Windows C library's strtod reads some of the edge forms its own way.
  GTEST_SKIP() << "checked on Linux";
#endif
  const char* const texts[] = {
      // PFM scales as writers put them: the sign is the byte order.
      "1.0", "-1.0", "1", "-1", "1.000000", "-1.000000", "0.5", "-0.003922", "255.0", "-0", "0", "-0.0",
      "1e0", "-1E+0", "2.5e-3", "1.", ".5", "-.5",
      // Forms from_chars takes or refuses where strtod differs.
      "+1", " 1", "1 ", "0x1p3", "-0x10", "1e", "1e+", "1e-x", "1.0f", "--1", "-", ".", "", "e5", "abc",
      "inf", "-inf", "Infinity", "nan", "-nan", "NaN(123)", "infx",
      // The edges of the range.
      "1e308", "1e309", "-1e400", "1e-300", "1e-400", "2.2250738585072014e-308", "4.9e-324",
      "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000"};
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("text: \"") + text + "\"");
    const char* const last = text + std::strlen(text);
    double expected = -7, got = -7;
    const auto want = std::from_chars(text, last, expected);
    const auto have = internal::FromCharsDouble(text, last, got);
    EXPECT_EQ(have.ec, want.ec);
    EXPECT_EQ(have.ptr - text, want.ptr - text);
    if (want.ec == std::errc() && !std::isnan(expected)) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected));
    } else if (want.ec == std::errc()) {
      EXPECT_TRUE(std::isnan(got));
      EXPECT_EQ(std::signbit(got), std::signbit(expected));
    }
  }
}

TEST(CompatMakeUniqueForOverwrite, GivesAWritableArrayOfTheSize) {
  auto buf = make_unique_for_overwrite<uint8_t[]>(4096);
  std::memset(buf.get(), 0xA5, 4096);
  EXPECT_EQ(buf[0], 0xA5);
  EXPECT_EQ(buf[4095], 0xA5);
}

}  // namespace
}  // namespace pakmill::testing
