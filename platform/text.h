// Character services of the system's text tables.
#pragma once

namespace platform {

// The upper-case form of code point `r` by Unicode's one-to-one mapping
// (no mapping that changes the length: "ß" stays "ß"); `r` itself when it
// has none. Safe from any thread.
char32_t toUpperRune(char32_t r);

}  // namespace platform
