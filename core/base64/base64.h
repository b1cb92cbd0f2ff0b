// Base64 in the standard alphabet (A-Z a-z 0-9 + /) with '=' padding, the
// form data: URLs and the browser's binary payloads use. Every frame passes
// through here in both directions, several megabytes each at 1080p, so both
// directions work on whole groups (3 bytes <-> 4 characters) from tables.
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace core::base64 {

// Length of the encoding of `n` bytes, padding included.
constexpr size_t encodedLength(size_t n) { return (n + 2) / 3 * 4; }

// The padded encoding of `data`.
std::string encode(std::span<const uint8_t> data);
std::string encode(std::string_view data);

// Appends the padded encoding of `data` to `out`, growing it once; lets a
// caller build "prefix" + base64 in one buffer.
void encodeTo(std::span<const uint8_t> data, std::string& out);

// The bytes that `text` encodes. `text` must be whole groups of four
// characters from the alphabet, the last one possibly ending in "=" or "==",
// with nothing after the padding; white space and line breaks are rejected
// like any other character. Bits below the last whole byte are ignored. On
// failure the error reads "illegal base64 data at input byte N", N being the
// offset of the first character that makes the text invalid.
core::Result<std::string> decode(std::string_view text);

// As decode, but appends to `out`; on failure `out` keeps its old content.
core::Error decodeTo(std::string_view text, std::string& out);

}  // namespace core::base64
