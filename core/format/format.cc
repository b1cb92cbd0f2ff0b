/*
 * Formats text from printf-like directives and type-tagged arguments. The toFormatArg overloads
 * turn a value into a FormatArg with a kind, a payload and a type name. appendFormatArgs scans the
 * format, collects the flags of each directive and hands argument and verb to Printer::printArg,
 * which picks a formatter by kind. The formatters build their text and pass it through pad, which
 * applies the width. Wrong verbs and missing or surplus arguments do not fail the call; they
 * appear in the output as notes starting with "%!".
 */
#include "core/format/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/utf8/utf8.h"

namespace core {

namespace {

using utf8::appendRune;
using utf8::decodeRune;
using utf8::kRuneError;
using utf8::kMaxRune;
using utf8::validRune;
using Decoded = utf8::Decoded;

// Widths and precisions beyond this are typos, not requests for megabytes
// of padding.
constexpr int kMaxWidth = 1000000;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Counts code points, not bytes or screen columns. A byte that is not valid UTF-8 decodes with
// size 1 and so counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s.substr(i)).size;
  return n;
}

// Printable in the sense of a quoted literal: kept as is rather than
// escaped. Outside ASCII this keeps every valid code point except the
// controls, separators and invisible format characters that would make a
// quoted text lie about its content.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The mask drops the plane number, so the last two code points of every plane are refused:
  // 0x1FFFE as well as 0xFFFE.
  if ((r & 0xFFFF) >= 0xFFFE) return false;
  // Private-use code points have no agreed appearance, so they are escaped too.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0x1F with 4 digits gives
// 001f. `digits` must be 1 to 8, or the shift would leave the 32-bit range.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeRune(s.substr(i));
    // The size is part of the test because the text may contain kRuneError as a properly encoded
    // character, which takes the normal path below.
    if (d.rune == kRuneError && d.size == 1) {
      // A byte that is not part of valid UTF-8 cannot be shown as a code
      // point; its value is what the reader needs.
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
    } else {
      appendEscapedRune(out, d.rune, '"', asciiOnly);
    }
    i += d.size;
  }
  out.push_back('"');
}

// A floating-point value as decimal digits: value = 0.digits × 10^dp,
// without trailing zeros; zero has no digits.
struct Digits {
  // Digit characters without a terminator; nd tells how many are valid. 1234.5 is stored as
  // "12345" with nd 5 and dp 4.
  char d[40];
  int nd = 0;
  int dp = 0;
};

// Digits of |v| from to_chars' scientific form. precision < 0 asks for the
// shortest digits that read back to the same value (float32 when `single`).
Digits decimalDigits(double v, int precision, bool single) {
  char buf[64];
  std::to_chars_result res;
  v = std::fabs(v);
  if (precision < 0) {
    // The cast selects the float overload. Widened to double, 0.1f is 0.10000000149011612; as a
    // float its shortest form is 1e-01.
    res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
  }
  Digits out;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.' && out.nd < static_cast<int>(sizeof out.d)) out.d[out.nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so the '+' of "e+03" is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  while (out.nd > 0 && out.d[out.nd - 1] == '0') --out.nd;
  // The scientific form has one digit before the point and Digits has none, hence the added 1:
  // 1.2345e+03 gives dp 4.
  out.dp = out.nd == 0 ? 0 : exp + 1;
  return out;
}

// Writes one digit, `prec` decimals and an exponent of at least two digits. Positions past nd
// become zeros, and surplus digits are cut, not rounded, so the caller must ask decimalDigits for
// the right precision first. "12345" with dp 4 and prec 4 gives 1.2345e+03.
void appendE(std::string& out, const Digits& digs, int prec, char e) {
  out.push_back(digs.nd == 0 ? '0' : digs.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) out.push_back(i < digs.nd ? digs.d[i] : '0');
  }
  out.push_back(e);
  int exp = digs.nd == 0 ? 0 : digs.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, res.ptr);
}

// Writes plain decimal form; dp may be negative or larger than nd. "5" with dp -2 and prec 3
// visits j = -2, -1, 0 and gives 0.005, while "5" with dp 3 and prec 0 gives 500.
void appendF(std::string& out, const Digits& digs, int prec) {
  if (digs.dp > 0) {
    for (int i = 0; i < digs.dp; ++i) out.push_back(i < digs.nd ? digs.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = digs.dp + i - 1;
      out.push_back(j >= 0 && j < digs.nd ? digs.d[j] : '0');
    }
  }
}

// %g: exponent form when the exponent is below -4 or at least the
// precision (6 for the shortest form), so 1e+06 but 100000.
void appendG(std::string& out, double v, int prec, bool single, char e) {
  const bool shortest = prec < 0;
  if (prec == 0) prec = 1;
  // In %g the precision counts all significant digits, but to_chars counts only those after the
  // point, so %.3g asks for 2.
  const Digits digs = decimalDigits(v, shortest ? -1 : prec - 1, single);
  if (shortest) prec = digs.nd;
  int eprec = prec;
  if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
  if (shortest) eprec = 6;
  const int exp = digs.dp - 1;
  if (digs.nd != 0 && (exp < -4 || exp >= eprec)) {
    // Dropping the missing digits keeps trailing zeros out: 1e+06, not 1.00000e+06.
    if (prec > digs.nd) prec = digs.nd;
    appendE(out, digs, prec - 1, e);
    return;
  }
  // Limits the decimals to digits that exist. 0.5 at precision 6 has nd 1 and dp 0, so one decimal
  // is left. For 100000, nd 1 minus dp 6 is negative, which max turns into no decimals.
  if (prec > digs.dp) prec = digs.nd;
  appendF(out, digs, std::max(prec - digs.dp, 0));
}

// Options of a single directive. wid and prec count only when their Present field is set, which
// keeps "%.0d" apart from "%d" and lets a rejected number be ignored.
struct Flags {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

class Printer {
 public:
  std::string out;
  Flags flags;

  void printArg(const FormatArg& arg, char32_t verb);
  void printExtra(const FormatArg& arg);

 private:
  void writePadding(size_t n) { out.append(n, ' '); }
  void pad(std::string_view s);
  std::string_view truncate(std::string_view s) const;
  void badVerb(const FormatArg& arg, char32_t verb);

  void fmtInteger(const FormatArg& arg, uint64_t u, bool negative, char32_t verb);
  void fmtIntegerBase(uint64_t u, bool negative, int base, bool upper);
  void fmtFloat(const FormatArg& arg, char32_t verb);
  void fmtString(const FormatArg& arg, std::string_view s, char32_t verb);
  void fmtHexBytes(std::string_view s, bool upper);
};

// Fills with spaces up to the width, on the left unless '-' is given; wider text is written whole.
// Width is counted in code points, so a two-byte letter in width 3 gets two spaces. The zero flag
// is not looked at here: number formatters must insert their zeros before calling.
void Printer::pad(std::string_view s) {
  if (!flags.widPresent || flags.wid == 0) {
    out.append(s);
    return;
  }
  const size_t n = runeCount(s);
  const size_t width = static_cast<size_t>(flags.wid);
  const size_t fill = width > n ? width - n : 0;
  if (!flags.minus) writePadding(fill);
  out.append(s);
  if (flags.minus) writePadding(fill);
}

// Precision limits text in code points, so a multi-byte character is kept whole or left out. The
// result is a view into `s`.
std::string_view Printer::truncate(std::string_view s) const {
  if (!flags.precPresent) return s;
  size_t i = 0;
  for (int n = 0; i < s.size() && n < flags.prec; ++n) i += decodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

// Reports a verb that does not suit the argument: %d with the string hi gives %!d(string=hi). The
// value is printed with 'v', which printArg accepts for each of its kinds, so the recursion stops
// after one step. The directive's flags still apply to that inner value.
void Printer::badVerb(const FormatArg& arg, char32_t verb) {
  out += "%!";
  appendRune(out, verb);
  out.push_back('(');
  if (arg.kind == FormatArg::Kind::Error && (arg.err == nullptr || arg.err->ok())) {
    out += "<nil>";
  } else {
    out.append(arg.typeName);
    out.push_back('=');
    printArg(arg, 'v');
  }
  out.push_back(')');
}

void Printer::printExtra(const FormatArg& arg) {
  if (arg.kind == FormatArg::Kind::Error && (arg.err == nullptr || arg.err->ok())) {
    out += "<nil>";
    return;
  }
  out.append(arg.typeName);
  out.push_back('=');
  printArg(arg, 'v');
}

// Takes the magnitude and the sign separately, then builds sign, prefix, zeros and digits in that
// order before padding with spaces.
void Printer::fmtIntegerBase(uint64_t u, bool negative, int base, bool upper) {
  // Precision 0 with the value 0 prints no digits, only the padding.
  if (flags.precPresent && flags.prec == 0 && u == 0) {
    writePadding(flags.widPresent ? static_cast<size_t>(flags.wid) : 0);
    return;
  }
  // Base 2 needs the most room, up to 64 characters for a 64-bit value.
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof digits, u, base);
  std::string_view body(digits, res.ptr - digits);

  // Zero padding is a minimum digit count that leaves room for the sign,
  // so the sign lands before the zeros: -0042.
  int minDigits = 0;
  // An explicit precision overrides the zero flag: %08.3d of 7 gives five spaces and 007.
  if (flags.precPresent) {
    minDigits = flags.prec;
  } else if (flags.zero && !flags.minus && flags.widPresent) {
    minDigits = flags.wid;
    if (negative || flags.plus || flags.space) --minDigits;
  }
  std::string text;
  if (negative) {
    text.push_back('-');
  } else if (flags.plus) {
    text.push_back('+');
  } else if (flags.space) {
    text.push_back(' ');
  }
  if (flags.sharp) {
    // The prefix is not counted against the zero padding: %#06x of 255 gives 0x0000ff.
    if (base == 16) text += upper ? "0X" : "0x";
    if (base == 2) text += "0b";
    // Octal gets its leading 0 only if the zero fill will not supply one and the value is not 0
    // itself: 8 gives 010, and 0 stays 0.
    if (base == 8 && minDigits <= static_cast<int>(body.size()) && body[0] != '0') text.push_back('0');
  }
  if (minDigits > static_cast<int>(body.size())) text.append(minDigits - body.size(), '0');
  const size_t start = text.size();
  text.append(body);
  // to_chars writes lower-case letters. Starting at the digits leaves the prefix, whose case is
  // already chosen, alone.
  if (upper) {
    for (size_t i = start; i < text.size(); ++i) {
      if (text[i] >= 'a' && text[i] <= 'f') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
  }
  pad(text);
}

void Printer::fmtInteger(const FormatArg& arg, uint64_t u, bool negative, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': fmtIntegerBase(u, negative, 10, false); return;
    case 'b': fmtIntegerBase(u, negative, 2, false); return;
    case 'o': fmtIntegerBase(u, negative, 8, false); return;
    case 'x': fmtIntegerBase(u, negative, 16, false); return;
    case 'X': fmtIntegerBase(u, negative, 16, true); return;
    case 'c':
    case 'q': {
      // The range is checked before narrowing to 32 bits; otherwise 0x100000041 would turn into
      // 'A'.
      char32_t r = negative || u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      if (!validRune(r)) r = kRuneError;
      std::string text;
      if (verb == 'c') {
        appendRune(text, r);
      } else {
        text.push_back('\'');
        appendEscapedRune(text, r, '\'', flags.plus);
        text.push_back('\'');
      }
      pad(text);
      return;
    }
    case 'U': {
      std::string text = "U+";
      char digits[24];
      // For a negative number this restores the two's complement bits from the magnitude, so -1
      // prints as U+ followed by sixteen F's.
      auto res = std::to_chars(digits, digits + sizeof digits, negative ? ~u + 1 : u, 16);
      const int n = static_cast<int>(res.ptr - digits);
      // Four digits is the default minimum, so 'A' gives U+0041. A precision may raise or lower
      // it, but not below 1.
      const int minDigits = flags.precPresent ? std::max(flags.prec, 1) : 4;
      if (n < minDigits) text.append(minDigits - n, '0');
      for (const char* p = digits; p < res.ptr; ++p) text.push_back(*p >= 'a' ? static_cast<char>(*p - 'a' + 'A') : *p);
      pad(text);
      return;
    }
    default: badVerb(arg, verb); return;
  }
}

// Formats the magnitude into `body` first; infinities and NaN then get fixed words in its place,
// and other values get their sign and zero padding.
void Printer::fmtFloat(const FormatArg& arg, char32_t verb) {
  const double v = arg.f;
  const bool single = arg.typeName == "float32";
  std::string body;
  const int prec = flags.precPresent ? flags.prec : -1;
  switch (verb) {
    case 'v':
    case 'g': appendG(body, v, prec, single, 'e'); break;
    case 'G': appendG(body, v, prec, single, 'E'); break;
    case 'e':
    case 'E': appendE(body, decimalDigits(v, prec < 0 ? 6 : prec, false), prec < 0 ? 6 : prec, verb == 'e' ? 'e' : 'E'); break;
    case 'f':
    case 'F': {
      // The largest double has 309 digits before the point, so the default of six decimals fits.
      // If a larger precision overruns the buffer, appendF takes over.
      char buf[400];
      const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, prec < 0 ? 6 : prec);
      if (res.ec == std::errc()) {
        body.assign(buf, res.ptr);
      } else {
        appendF(body, decimalDigits(v, 17, false), prec < 0 ? 6 : prec);
      }
      break;
    }
    default: badVerb(arg, verb); return;
  }

  if (std::isnan(v)) {
    // NaN has no sign worth showing unless asked for, and neither it nor an
    // infinity is padded with zeros: they do not read as numbers.
    pad(flags.plus ? "+NaN" : flags.space ? " NaN" : "NaN");
    return;
  }
  if (std::isinf(v)) {
    // A positive infinity shows its plus even without the '+' flag; the space flag alone replaces
    // it with a space.
    pad(v < 0 ? "-Inf" : flags.plus ? "+Inf" : flags.space ? " Inf" : "+Inf");
    return;
  }
  char sign = 0;
  // signbit also catches negative zero, which v < 0 would miss, so -0.0 keeps its minus.
  if (std::signbit(v)) {
    sign = '-';
  } else if (flags.plus) {
    sign = '+';
  } else if (flags.space) {
    sign = ' ';
  }
  std::string text;
  if (sign != 0) text.push_back(sign);
  const size_t len = body.size() + (sign != 0 ? 1 : 0);
  if (flags.zero && !flags.minus && flags.widPresent && static_cast<size_t>(flags.wid) > len) {
    // The zeros go between sign and digits: %08.2f of -3.14159 has the body 3.14 and a length of
    // 5, so three zeros give -0003.14.
    text.append(flags.wid - len, '0');
  }
  text += body;
  pad(text);
}

// Works on bytes, so here the precision counts bytes and not code points. For foo, %x gives
// 666f6f, "% x" gives 66 6f 6f, and "%# x" repeats the prefix: 0x66 0x6f 0x6f. Empty input gets no
// prefix.
void Printer::fmtHexBytes(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  size_t length = s.size();
  if (flags.precPresent && static_cast<size_t>(flags.prec) < length) length = flags.prec;
  std::string text;
  text.reserve(length * (flags.space ? 5 : 2) + 2);
  if (flags.sharp && length > 0) text += upper ? "0X" : "0x";
  for (size_t i = 0; i < length; ++i) {
    if (flags.space && i > 0) {
      text.push_back(' ');
      if (flags.sharp) text += upper ? "0X" : "0x";
    }
    const auto c = static_cast<uint8_t>(s[i]);
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0xF]);
  }
  pad(text);
}

void Printer::fmtString(const FormatArg& arg, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's': pad(truncate(s)); return;
    case 'x': fmtHexBytes(s, false); return;
    case 'X': fmtHexBytes(s, true); return;
    case 'q': {
      std::string text;
      // Truncating before quoting makes the precision count source characters and keeps the
      // closing quote: %.2q of foo gives "fo".
      appendQuoted(text, truncate(s), flags.plus);
      pad(text);
      return;
    }
    default: badVerb(arg, verb); return;
  }
}

// Deals with %T and %p first, since they do not depend on a formatter for the kind, then
// dispatches on the kind. An Error argument that is null or holds no failure is shown as <nil>.
void Printer::printArg(const FormatArg& arg, char32_t verb) {
  using Kind = FormatArg::Kind;
  const bool nilError = arg.kind == Kind::Error && (arg.err == nullptr || arg.err->ok());
  if (verb == 'T') {
    pad(truncate(nilError ? std::string_view("<nil>") : arg.typeName));
    return;
  }
  if (verb == 'p') {
    if (arg.kind != Kind::Pointer) {
      badVerb(arg, verb);
      return;
    }
    // %p shows the 0x prefix by default and '#' removes it, so the flag is inverted before
    // fmtIntegerBase reads it.
    const bool prefix = !flags.sharp;
    flags.sharp = prefix;
    fmtIntegerBase(arg.u, false, 16, false);
    return;
  }
  switch (arg.kind) {
    case Kind::Bool:
      if (verb == 'v' || verb == 't') {
        pad(arg.i != 0 ? "true" : "false");
      } else {
        badVerb(arg, verb);
      }
      return;
    case Kind::Int: {
      const bool negative = arg.i < 0;
      // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude of 2^63
      // does not fit the signed type.
      const uint64_t u = negative ? ~static_cast<uint64_t>(arg.i) + 1 : static_cast<uint64_t>(arg.i);
      fmtInteger(arg, u, negative, verb);
      return;
    }
    case Kind::Uint: fmtInteger(arg, arg.u, false, verb); return;
    case Kind::Float: fmtFloat(arg, verb); return;
    case Kind::String: fmtString(arg, arg.s, verb); return;
    case Kind::Error:
      if (nilError) {
        if (verb == 'v') {
          pad("<nil>");
        } else {
          badVerb(arg, verb);
        }
        return;
      }
      fmtString(arg, arg.err->message(), verb);
      return;
    case Kind::Duration: {
      // Durations are formatted as text, so width, precision and %q act as on strings, while %d
      // gives a note such as %!d(duration=1.5s).
      const std::string text = durationString(std::chrono::nanoseconds(arg.i));
      fmtString(arg, text, verb);
      return;
    }
    case Kind::Pointer:
      switch (verb) {
        case 'v':
          if (arg.u == 0) {
            pad("<nil>");
          } else {
            // As with %p, plain %v shows the prefix and '#' drops it.
            flags.sharp = !flags.sharp;
            fmtIntegerBase(arg.u, false, 16, false);
          }
          return;
        case 'd': fmtIntegerBase(arg.u, false, 10, false); return;
        case 'x': fmtIntegerBase(arg.u, false, 16, false); return;
        case 'X': fmtIntegerBase(arg.u, false, 16, true); return;
        default: badVerb(arg, verb); return;
      }
  }
}

// Reads a decimal number at format[i]; false (with the digits consumed)
// when it is too large to be meant.
bool parseNumber(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool ok = true;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // Testing before the multiplication keeps num at 10,000,009 or less, so it cannot overflow.
    // The loop goes on to consume the remaining digits, which would otherwise be taken for the
    // verb.
    if (num > kMaxWidth) {
      ok = false;
      continue;
    }
    num = num * 10 + (format[i] - '0');
  }
  if (num > kMaxWidth) ok = false;
  return ok;
}

FormatArg newArg(FormatArg::Kind kind) {
  FormatArg a{};
  a.kind = kind;
  return a;
}

FormatArg makeInt(int64_t v, std::string_view type) {
  FormatArg a = newArg(FormatArg::Kind::Int);
  a.i = v;
  a.typeName = type;
  return a;
}

FormatArg makeUint(uint64_t v, std::string_view type) {
  FormatArg a = newArg(FormatArg::Kind::Uint);
  a.u = v;
  a.typeName = type;
  return a;
}

}  // namespace

FormatArg toFormatArg(bool v) {
  FormatArg a = newArg(FormatArg::Kind::Bool);
  a.i = v ? 1 : 0;
  a.typeName = "bool";
  return a;
}
// Going through unsigned char keeps bytes above 0x7F in the range 128 to 255 where char is signed.
// %v prints the number, so 'A' gives 65; %c gives the letter.
FormatArg toFormatArg(char v) { return makeUint(static_cast<unsigned char>(v), "uint8"); }
FormatArg toFormatArg(char32_t v) { return makeInt(static_cast<int32_t>(v), "int32"); }
FormatArg toFormatArg(int v) { return makeInt(v, "int"); }
FormatArg toFormatArg(long v) { return makeInt(v, "int64"); }
FormatArg toFormatArg(long long v) { return makeInt(v, "int64"); }
FormatArg toFormatArg(unsigned v) { return makeUint(v, "uint"); }
FormatArg toFormatArg(unsigned long v) { return makeUint(v, "uint64"); }
FormatArg toFormatArg(unsigned long long v) { return makeUint(v, "uint64"); }
FormatArg toFormatArg(signed char v) { return makeInt(v, "int8"); }
FormatArg toFormatArg(unsigned char v) { return makeUint(v, "uint8"); }
FormatArg toFormatArg(short v) { return makeInt(v, "int16"); }
FormatArg toFormatArg(unsigned short v) { return makeUint(v, "uint16"); }

FormatArg toFormatArg(double v) {
  FormatArg a = newArg(FormatArg::Kind::Float);
  a.f = v;
  a.typeName = "float64";
  return a;
}

FormatArg toFormatArg(float v) {
  FormatArg a = newArg(FormatArg::Kind::Float);
  a.f = v;
  // The type name also tells the printer to use the shortest float digits,
  // so 0.1f prints as 0.1 and not as its double expansion.
  a.typeName = "float32";
  return a;
}

// Building a string_view from a null pointer is undefined, so null is replaced by a visible text.
FormatArg toFormatArg(const char* v) { return toFormatArg(std::string_view(v != nullptr ? v : "<nil>")); }

FormatArg toFormatArg(std::string_view v) {
  FormatArg a = newArg(FormatArg::Kind::String);
  a.s = v;
  a.typeName = "string";
  return a;
}

FormatArg toFormatArg(const std::string& v) { return toFormatArg(std::string_view(v)); }

FormatArg toFormatArg(const core::Error& v) {
  FormatArg a = newArg(FormatArg::Kind::Error);
  // Only the address is kept, so the Error must outlive the formatting. A temporary in the same
  // full expression does.
  a.err = &v;
  a.typeName = "error";
  return a;
}

FormatArg toFormatArg(std::chrono::nanoseconds v) {
  FormatArg a = newArg(FormatArg::Kind::Duration);
  a.i = v.count();
  a.typeName = "duration";
  return a;
}

FormatArg toFormatArg(const void* v) {
  FormatArg a = newArg(FormatArg::Kind::Pointer);
  a.u = reinterpret_cast<uintptr_t>(v);
  a.typeName = "pointer";
  return a;
}

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  appendFormatArgs(out, format, args);
  return out;
}

// Walks the format once: literal text, then flags, width, precision and verb, in that order.
// Arguments are taken strictly from left to right, one per directive other than %%.
void appendFormatArgs(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  Printer p;
  // The caller's buffer becomes the printer's, so a pooled buffer keeps its
  // capacity and nothing is copied.
  p.out = std::move(out);
  p.out.reserve(p.out.size() + format.size() + 16 * args.size());
  size_t argNum = 0;
  const size_t end = format.size();
  for (size_t i = 0; i < end;) {
    const size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    p.out.append(format.substr(literal, i - literal));
    if (i >= end) break;
    ++i;  // the '%'

    p.flags = Flags{};
    // Flags may come in any order and may repeat. A leading 0 is taken here, so in %05d the 0 is a
    // flag and the width is 5.
    for (bool inFlags = true; inFlags && i < end;) {
      switch (format[i]) {
        case '#': p.flags.sharp = true; ++i; break;
        // Zero padding on the right would change the number, so '-' wins.
        case '0': p.flags.zero = !p.flags.minus; ++i; break;
        case '+': p.flags.plus = true; ++i; break;
        case '-': p.flags.minus = true; p.flags.zero = false; ++i; break;
        case ' ': p.flags.space = true; ++i; break;
        default: inFlags = false; break;
      }
    }
    if (i < end && format[i] >= '0' && format[i] <= '9') {
      // A rejected width leaves a note, but the directive continues without it and still uses its
      // argument.
      p.flags.widPresent = parseNumber(format, i, p.flags.wid);
      if (!p.flags.widPresent) p.out += "%!(BADWIDTH)";
    }
    if (i < end && format[i] == '.') {
      ++i;
      // A point without digits parses as 0, so "%.f" means the same as "%.0f".
      p.flags.precPresent = parseNumber(format, i, p.flags.prec);
      if (!p.flags.precPresent) p.out += "%!(BADPREC)";
    }
    if (i >= end) {
      p.out += "%!(NOVERB)";
      break;
    }
    // Decoded as a whole code point, so a verb outside ASCII appears intact in the notes.
    const Decoded verb = decodeRune(format.substr(i));
    i += verb.size;
    // Takes no argument and ignores any flags and width before it.
    if (verb.rune == '%') {
      p.out.push_back('%');
      continue;
    }
    if (argNum >= args.size()) {
      p.out += "%!";
      appendRune(p.out, verb.rune);
      p.out += "(MISSING)";
      continue;
    }
    p.printArg(args[argNum++], verb.rune);
  }
  if (argNum < args.size()) {
    // Clears the last directive's flags so that its width does not carry over. "%d" with 1 and x
    // gives 1%!(EXTRA string=x).
    p.flags = Flags{};
    p.out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) p.out += ", ";
      p.printExtra(args[k]);
    }
    p.out.push_back(')');
  }
  // `out` was moved from at the start and gets its text back only here, so every way out of the
  // loop must reach this line.
  out = std::move(p.out);
}

std::string durationString(std::chrono::nanoseconds d) {
  // Built from the right: unit, fraction, whole part, larger units.
  char buf[32];
  // Index of the first character written so far; it only moves down. The longest result, for the
  // lowest int64, takes 25 characters.
  size_t w = sizeof buf;
  const bool negative = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (negative) u = ~u + 1;

  // Writes the fraction of v / 10^prec without trailing zeros (and without
  // the point when the fraction is zero); returns v / 10^prec.
  auto fraction = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>(v % 10);
      // Digits arrive lowest first, so zeros seen before any other digit are trailing ones.
      // 1200000 with prec 6 skips five zeros, writes 2 and the point, and returns 1.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    // The loop below writes nothing for 0, yet a zero must show in the middle of a duration: 3605
    // seconds is 1h0m5s.
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  };

  constexpr uint64_t kMicrosecond = 1000;
  constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr uint64_t kSecond = 1000 * kMillisecond;
  if (u < kSecond) {
    // Below a second the unit shrinks so the number keeps its digits: 1.2ms.
    int prec = 0;
    // The final letter goes in before its prefix because the buffer fills from the right; the two
    // bytes of the micro sign are reversed for the same reason.
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fraction(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = fraction(u, 9);
    integer(u % 60);
    u /= 60;
    // Larger units appear only when they are not zero: 45 seconds is 45s, and 90 seconds is 1m30s.
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, false);
  return out;
}

}  // namespace core
