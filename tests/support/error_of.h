// The message of the exception a callable throws, or "(no error)": lets a test compare the exact
// text of a failure in one expectation.
#pragma once

#include <exception>
#include <string>

namespace pakmill::testing {

template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace pakmill::testing
