/*
 * Turns encoded import paths and function names back into readable text. DemanglePackagePath picks
 * one of three decoders by the prefix; the second and third share hexWidth and parseHex32 for
 * their numeric escapes and write code points through appendUTF8. The third also needs the escape
 * table that Init fills: before that, a text with an escape such as "_1" comes back undecoded.
 */
#include "base/demangle/demangle.h"

#include <array>

#include "core/utf8/utf8.h"

namespace base::demangle {
namespace {

constexpr std::string_view kRoot = "varkel3";
constexpr std::string_view kV1Prefix = "varkel3_";
constexpr std::string_view kV2Prefix = "varkel3..z2f";
constexpr std::string_view kV3Prefix = "varkel3_1";
constexpr int32_t kReplacement = 0xFFFD;

// Third scheme: escape character -> the character it stands for; 0 where
// the byte is no escape.
std::array<char, 256> escapes{};

// Negative numbers are no code points either; they become U+FFFD too.
void appendUTF8(std::string& out, int32_t r) { core::utf8::appendRune(out, static_cast<char32_t>(r)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A signed hexadecimal number within 32 bits; false when it cannot be read.
bool parseHex32(std::string_view digits, int32_t& value) {
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  // Held in 64 bits: n is at most 2^31 before each step, so n * 16 + d cannot overflow.
  int64_t n = 0;
  for (char c : digits) {
    int d = hexValue(c);
    if (d < 0) return false;
    n = n * 16 + d;
    if (n > int64_t{1} << 31) return false;  // past every 32-bit value
  }
  if (negative) n = -n;
  // 2^31 gets through the loop because it is valid with a minus sign: "-80000000" is INT32_MIN,
  // while "80000000" is refused here.
  if (n > INT32_MAX || n < INT32_MIN) return false;
  value = static_cast<int32_t>(n);
  return true;
}

// The number of hex digits that follow an escape letter, 0 for no letter.
std::size_t hexWidth(char letter, char twoDigitLetter) {
  if (letter == twoDigitLetter) return 2;
  if (letter == 'u') return 4;
  if (letter == 'U') return 8;
  return 0;
}

}  // namespace

void Init() {
  escapes = {};
  constexpr std::pair<char, char> table[] = {
      {'_', '_'}, {'0', '.'}, {'1', '/'}, {'2', '*'}, {'3', ','}, {'4', '{'}, {'5', '}'},
      {'6', '['}, {'7', ']'}, {'8', '('}, {'9', ')'}, {'a', '"'}, {'b', ' '}, {'c', ';'},
  };
  // The cast keeps the index from going negative where char is signed.
  for (auto [escape, standsFor] : table) escapes[static_cast<unsigned char>(escape)] = standsFor;
}

bool HasMangledPackagePath(std::string_view text) {
  // The third scheme needs no test of its own, as its prefix begins with the first one's.
  return text.starts_with(kV1Prefix) || text.starts_with(kV2Prefix);
}

std::string DemanglePackagePath(std::string_view text) {
  // Because the third prefix extends the first, it has to be tried earlier; otherwise "varkel3_1a"
  // would decode to "varkel3/1a".
  static_assert(kV1Prefix.starts_with(kRoot) && kV3Prefix.starts_with(kV1Prefix));
  if (text.starts_with(kV3Prefix)) return V3Demangle(std::string(text));
  if (text.starts_with(kV2Prefix)) return V2Demangle(text);
  return V1Demangle(text);
}

std::string V1Demangle(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '_') c = '/';
  }
  return out;
}

std::string V2Demangle(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // When no full escape starts here, one byte is copied and the search resumes at the next. So
    // "...z2f" gives "./": the first dot is copied, then "..z2f" is decoded.
    if (text.compare(i, 2, "..") == 0 && i + 2 < text.size()) {
      std::size_t width = hexWidth(text[i + 2], 'z');
      if (width > 0 && i + 3 + width <= text.size()) {
        int32_t r = hexDigitsToRune(text.substr(i + 3, width));
        // A replacement character cannot be told from unreadable digits here, so both give up the
        // whole decoding.
        if (r == kReplacement) return std::string(text);
        appendUTF8(out, r);
        i += 3 + width;
        continue;
      }
    }
    // Without the cast a byte such as 0xe9 could become a negative number and come out as U+FFFD
    // instead of U+00E9.
    appendUTF8(out, static_cast<unsigned char>(text[i]));
    ++i;
  }
  return out;
}

std::string V3Demangle(std::string text) {
  if (text.find('_') == std::string::npos) return text;
  // No escape yields more bytes than it occupies, so this never grows.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c != '_') {
      out += c;
      ++i;
      continue;
    }
    // Giving up returns the input and discards what is already in `out`, so no half-decoded text
    // gets out.
    if (i + 1 == text.size()) return text;
    char next = text[i + 1];
    // The table is asked first; it holds no 'x', 'u' or 'U', so it never hides a numeric escape.
    if (char standsFor = escapes[static_cast<unsigned char>(next)]; standsFor != 0) {
      out += standsFor;
      i += 2;
      continue;
    }
    std::size_t width = hexWidth(next, 'x');
    if (width == 0 || i + 2 + width > text.size()) return text;
    int32_t r = 0;
    if (!parseHex32(std::string_view(text).substr(i + 2, width), r)) return text;
    appendUTF8(out, r);
    i += 2 + width;
  }
  return out;
}

int32_t hexDigitsToRune(std::string_view digits) {
  int32_t r = 0;
  return parseHex32(digits, r) ? r : kReplacement;
}

}  // namespace base::demangle
