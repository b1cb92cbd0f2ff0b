// The texts of the logger's settings and environment variables. Nothing is
// trimmed: a blank anywhere makes a number invalid.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace base::log {

// A signed decimal integer within 64 bits: an optional "+" or "-", then
// digits only. Fails with `ParseInt: parsing "x": invalid syntax` or
// `... value out of range`.
core::Result<int64_t> parseDecimal(std::string_view text);

// An unsigned 64-bit number whose base follows its prefix: "0x" or "0X"
// hexadecimal, "0o" or "0O" octal, "0b" or "0B" binary, any other leading
// "0" octal, else decimal. Single underscores may stand between digits and
// after a prefix; no sign. Fails with `ParseUint: parsing "x": invalid
// syntax` or `... value out of range`.
core::Result<uint64_t> parseUnsignedAnyBase(std::string_view text);

// `s` cut at every `sep`; empty items are kept ("" is one empty item).
std::vector<std::string_view> splitAll(std::string_view s, char sep);

}  // namespace base::log
