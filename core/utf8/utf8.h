// UTF-8 code points: decoding one from the front of a text and appending
// one's encoding. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  std::size_t size;
};

// Decodes one code point at the start of `s` (not empty). An invalid or
// truncated sequence yields U+FFFD with size 1, so callers always make
// progress and can tell a real U+FFFD (size 3) from a bad byte.
Decoded decodeRune(std::string_view s);

// Whether `r` is a code point that UTF-8 may encode (no surrogate, at most
// U+10FFFF).
bool validRune(char32_t r);

// Appends the encoding of `r`, or of U+FFFD when `r` is not valid.
void appendRune(std::string& out, char32_t r);

}  // namespace core::utf8
