// Small text helpers shared by modules that read settings and build stamps.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::text {

// `s` without Unicode white space at either end: ASCII space, tab, line
// feed, vertical tab, form feed and carriage return, NEL, the no-break space
// and the Unicode space, line and paragraph separators. Invalid UTF-8 is
// never white space.
std::string_view trimSpace(std::string_view s);

// A decimal integer with an optional sign, nothing else around it; 0 when
// it is not one, the nearest limit when it does not fit in 64 bits.
int64_t parseDecimalSaturating(std::string_view s);

}  // namespace core::text
