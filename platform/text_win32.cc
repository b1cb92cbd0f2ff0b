/*
 * Upper-cases through UTF-16 by the invariant locale's mapping, so the user's locale plays no
 * part.
 */
#include "platform/text.h"

#include <windows.h>

namespace platform {

char32_t toUpperRune(char32_t r) {
  wchar_t units[2];
  int n;
  if (r < 0x10000) {
    units[0] = static_cast<wchar_t>(r);
    n = 1;
  } else {
    // 0x10428 leaves 0x428 after the subtraction: high part 1 and low part 0x28, so 0xD801 0xDC28.
    units[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  }
  wchar_t upper[2];
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, units, n, upper, n, nullptr, nullptr, 0) != n) {
    return r;
  }
  if (n == 1) return upper[0];
  return 0x10000 + ((static_cast<char32_t>(upper[0]) - 0xD800) << 10) + (upper[1] - 0xDC00);
}

}  // namespace platform
