// Decoding of import paths and function names that another compiler writes
// in its encoded form. That compiler cannot keep "/" and some other
// characters in its symbols and writes them as escapes, in one of three
// schemes; the scheme shows in what follows the source tree's root name
// "varkel3" at the start of the text, which is that scheme's escape of "/":
//
//   first   "varkel3_"      every "_" stands for "/"
//   second  "varkel3..z2f"  "..z" + 2, "..u" + 4 or "..U" + 8 hex digits
//   third   "varkel3_1"     "_" + one escape character, or "_x", "_u", "_U"
//                           + 2, 4 or 8 hex digits
//
// None of the operations fails: a text that cannot be decoded comes back
// unchanged. All are pure; any thread may call them once Init has run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::demangle {

// The module's start-up step: builds the third scheme's escape table.
// Called once by the start-up function, before any decoding.
void Init();

// Decodes the whole text, prefix included: the third scheme when it begins
// with "varkel3_1", the second when it begins with "varkel3..z2f", the
// first for every other text.
std::string DemanglePackagePath(std::string_view text);

// Whether the text begins with "varkel3_" (which covers "varkel3_1") or
// with "varkel3..z2f".
bool HasMangledPackagePath(std::string_view text);

// Every "_" becomes "/".
std::string V1Demangle(std::string_view text);

// "..z" + 2, "..u" + 4 or "..U" + 8 hex digits become the UTF-8 encoding of
// that code point; other bytes from 0x80 up become the two-byte encoding of
// U+0080 to U+00FF. An escape that reads as U+FFFD (unreadable digits, or
// U+FFFD itself) returns the whole input unchanged.
std::string V2Demangle(std::string_view text);

// "_" followed by an escape character becomes the character it stands for;
// "_x", "_u", "_U" followed by 2, 4 or 8 hex digits become the UTF-8
// encoding of that code point (U+FFFD for one that is not valid). A text
// without "_" is returned as it came, without a copy; any escape that
// cannot be read returns the whole input unchanged.
std::string V3Demangle(std::string text);

// The digits read as a signed hexadecimal number that fits in 32 bits (a
// leading sign accepted), or U+FFFD when they cannot be read. The result
// may be negative or no valid code point at all.
int32_t hexDigitsToRune(std::string_view digits);

}  // namespace base::demangle
