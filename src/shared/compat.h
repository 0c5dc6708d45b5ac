// What the standard library of an older toolchain lacks, in the standard's own terms, so the
// code reads the same everywhere: the WebAssembly build's libc++ 14 has neither
// make_unique_for_overwrite nor from_chars for floating point. Where the library has them, these
// are the library's own.
#pragma once

#include <charconv>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace pakmill {

#if defined(__cpp_lib_smart_ptr_for_overwrite)
using std::make_unique_for_overwrite;
#else
// An array whose elements are left uninitialised: a buffer that is about to be filled.
template <class T>
  requires std::is_unbounded_array_v<T>
std::unique_ptr<T> make_unique_for_overwrite(size_t n) {
  return std::unique_ptr<T>(new std::remove_extent_t<T>[n]);
}
#endif

namespace internal {
// from_chars(double) in the general format, for a library without it: the same accepted forms
// (an optional '-', digits with an optional point and exponent, "inf", "nan"; no '+', no
// leading space, no hexadecimal), out-of-range values rejected. Built everywhere, so its
// agreement with the library's own is tested where both exist.
std::from_chars_result FromCharsDouble(const char* first, const char* last, double& value);
}  // namespace internal

inline std::from_chars_result FromChars(const char* first, const char* last, double& value) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(first, last, value);
#else
  return internal::FromCharsDouble(first, last, value);
#endif
}

}  // namespace pakmill
