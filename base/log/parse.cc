/*
 * Strict number parsing and splitting of text. Both parsers walk the characters once, gather the
 * value in a uint64_t and return it or an error quoting the whole input. Overflow is only noted
 * during the walk, so a bad character further on still gives the syntax error. Nothing is kept
 * between calls.
 */
#include "base/log/parse.h"

#include <limits>

#include "core/format/format.h"

namespace base::log {
namespace {

core::Error syntaxError(std::string_view fn, std::string_view text) {
  return core::errorf("%s: parsing %q: invalid syntax", fn, text);
}

core::Error rangeError(std::string_view fn, std::string_view text) {
  return core::errorf("%s: parsing %q: value out of range", fn, text);
}

// 99 is above the largest base used here, 16, so the caller's `d >= base` test also refuses
// characters that are no digit at all.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

core::Result<int64_t> parseDecimal(std::string_view text) {
  constexpr std::string_view fn = "ParseInt";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntaxError(fn, text);
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntaxError(fn, text);
    const auto d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, which could wrap. For a positive text, 922337203685477580
    // followed by 8 exceeds (limit - 8) / 10 = 922337203685477579 and overflows; followed by 7 it
    // just fits.
    if (value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return rangeError(fn, text);
  // Negated as unsigned, since 2^63 has no int64_t counterpart to negate; it maps to itself and
  // the cast gives the minimum.
  return negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

core::Result<uint64_t> parseUnsignedAnyBase(std::string_view text) {
  constexpr std::string_view fn = "ParseUint";
  std::string_view s = text;
  int base = 10;
  bool prefixed = false;  // an underscore may follow a prefix
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; s.remove_prefix(2); prefixed = true; break;
      case 'o': case 'O': base = 8; s.remove_prefix(2); prefixed = true; break;
      case 'b': case 'B': base = 2; s.remove_prefix(2); prefixed = true; break;
      // Drops only the "0": "08" leaves "8", which base 8 refuses. A lone "0" skips this block and
      // stays decimal.
      default: base = 8; s.remove_prefix(1); prefixed = true; break;
    }
    // "0x" alone has no digits; "0" followed by digits keeps its own.
    if (s.empty()) return syntaxError(fn, text);
  }
  if (s.empty()) return syntaxError(fn, text);
  uint64_t value = 0;
  bool overflow = false;
  bool sawDigit = false;
  // The previous character was a digit or a prefix, so that an underscore
  // may come next.
  bool underscoreOK = prefixed;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!underscoreOK) return syntaxError(fn, text);
      underscoreOK = false;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return syntaxError(fn, text);
    sawDigit = true;
    underscoreOK = true;
    const auto ud = static_cast<uint64_t>(d);
    if (value > (std::numeric_limits<uint64_t>::max() - ud) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) value = value * static_cast<uint64_t>(base) + ud;
  }
  // A text may not end in an underscore, nor be a prefix and underscores.
  if (!sawDigit || s.back() == '_') return syntaxError(fn, text);
  if (overflow) return rangeError(fn, text);
  return value;
}

// The items are views into `s`, whose characters must outlive them. "a:" gives "a" and "".
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace base::log
