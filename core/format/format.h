// printf-style formatting with the verbs the program's messages use:
//   %v  a value in its default form (an error: its message; a duration: its
//       short form such as "10s", "1.5s" or "120ms")
//   %q  a double-quoted string with escapes
//   %T  the name of the value's type
//   %s %d %x %c %f %g %%   as usual, with flags (-, 0, +, space), width and
//       precision, e.g. "%5d", "%06d", "%-8s", "%.3f".
// A verb that does not fit its argument, a missing argument and an extra one
// are written into the text ("%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA int=1)") instead of failing. Never hand these formats to the C
// library's printf.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error/error.h"

namespace core {

// One argument, converted from the caller's value.
struct FormatArg {
  enum class Kind { Int, Uint, Float, Bool, String, Error, Duration, Pointer };
  Kind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;      // String: the text (not owned; lives for the call)
  const core::Error* err = nullptr;
  std::string_view typeName;  // what %T prints
  // The caller's value itself, for a reader of the arguments that looks for
  // one of a type it knows (typeName tells which); null for the built-in
  // conversions. The printer never reads it.
  const void* object = nullptr;
};

// Conversions. A program type can take part by providing, in its own
// namespace, a function `FormatArg toFormatArg(const T&)` found by lookup.
// The names %T prints: bool; int (int), int8, int16, int32 (char32_t),
// int64 (long, long long); uint (unsigned), uint8 (char, unsigned char),
// uint16, uint64; float32, float64; string; error (the empty error prints
// "<nil>"); duration; pointer. A char is a byte, so %v prints its number and
// %c or %q its character. Errors and durations print as their text for every
// verb that takes text (%v %s %q %x), as a string would.
FormatArg toFormatArg(bool v);
FormatArg toFormatArg(char v);
FormatArg toFormatArg(char32_t v);
FormatArg toFormatArg(int v);
FormatArg toFormatArg(long v);
FormatArg toFormatArg(long long v);
FormatArg toFormatArg(unsigned v);
FormatArg toFormatArg(unsigned long v);
FormatArg toFormatArg(unsigned long long v);
FormatArg toFormatArg(signed char v);
FormatArg toFormatArg(unsigned char v);
FormatArg toFormatArg(short v);
FormatArg toFormatArg(unsigned short v);
FormatArg toFormatArg(double v);
FormatArg toFormatArg(float v);
FormatArg toFormatArg(const char* v);
FormatArg toFormatArg(std::string_view v);
FormatArg toFormatArg(const std::string& v);
FormatArg toFormatArg(const core::Error& v);
FormatArg toFormatArg(std::chrono::nanoseconds v);
FormatArg toFormatArg(const void* v);

template <class Rep, class Period>
FormatArg toFormatArg(std::chrono::duration<Rep, Period> v) {
  return toFormatArg(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
}

// Formats `format` with already converted arguments.
std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args);
// The same, appended to `out` (whose capacity is kept).
void appendFormatArgs(std::string& out, std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{toFormatArg(args)...});
}

// A new error whose message is the formatted text.
template <class... Args>
core::Error errorf(std::string_view fmt, const Args&... args) {
  return core::Error::New(format(fmt, args...));
}

// The short form of a duration: "0s", "1.5s", "120ms", "2m30s", "1h0m0s", "1.5µs".
std::string durationString(std::chrono::nanoseconds d);

// The double-quoted form that %q prints.
std::string quote(std::string_view s);

}  // namespace core
