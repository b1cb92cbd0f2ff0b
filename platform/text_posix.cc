#include "platform/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace platform {

char32_t toUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  // The C library's built-in UTF-8 locale carries the Unicode case tables,
  // whatever locale the process runs in; made once, never freed.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), utf8));
}

}  // namespace platform
