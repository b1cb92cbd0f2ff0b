#include "core/base64/base64.h"

#include <array>
#include <cstring>

#include "core/format/format.h"

namespace core::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one lookup and one 2-byte store
// per half group instead of four shifts and four byte stores.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = makePairs();

// Marks a character outside the alphabet. Valid lookups only ever set the
// low 24 bits, so OR-ing the four lookups of a group shows any bad one.
constexpr uint32_t kInvalid = 1u << 24;

// The value of character c shifted into its place within a group.
constexpr std::array<uint32_t, 256> makeDecode(int shift) {
  std::array<uint32_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint32_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i << shift;
  return t;
}
constexpr auto kDecode0 = makeDecode(18);
constexpr auto kDecode1 = makeDecode(12);
constexpr auto kDecode2 = makeDecode(6);
constexpr auto kDecode3 = makeDecode(0);

core::Error corrupt(size_t offset) { return core::errorf("illegal base64 data at input byte %d", offset); }

// Decodes the rest of `in` from `si` one character at a time: the last
// group (with its padding) and every malformed one end up here, so this is
// where the exact offset of a fault is worked out. Appends the bytes to
// `out` at `w`; returns the new write position through `w`.
core::Error decodeSlow(std::string_view in, size_t si, char* out, size_t& w) {
  const size_t n = in.size();
  while (si < n) {
    uint32_t group = 0;
    int have = 0;  // characters of this group that carry data
    for (; have < 4; ++have) {
      if (si == n) {
        // A group cut short without padding, or a lone character.
        return corrupt(si - have);
      }
      const auto c = static_cast<uint8_t>(in[si++]);
      const uint32_t v = kDecode3[c];
      if (v != kInvalid) {
        group |= v << (6 * (3 - have));
        continue;
      }
      if (c != '=') return corrupt(si - 1);
      // Padding only completes a group that already holds two or three
      // characters, and "x=" must be followed by the second "=".
      if (have < 2) return corrupt(si - 1);
      if (have == 2) {
        if (si == n) return corrupt(n);
        if (in[si] != '=') return corrupt(si - 1);
        ++si;
      }
      if (si < n) return corrupt(si);
      break;
    }
    out[w++] = static_cast<char>(group >> 16);
    if (have >= 3) out[w++] = static_cast<char>(group >> 8);
    if (have == 4) out[w++] = static_cast<char>(group);
  }
  return core::Error();
}

}  // namespace

void encodeTo(std::span<const uint8_t> data, std::string& out) {
  const size_t start = out.size();
  out.resize(start + encodedLength(data.size()));
  char* w = out.data() + start;
  const uint8_t* p = data.data();
  const uint8_t* const end = p + data.size() / 3 * 3;
  // Two groups per step from one 8-byte load (bytes past the pair are read
  // but unused, so the step stops while 8 bytes remain); the tail takes the
  // rest one group at a time.
  for (; end - p >= 8; p += 6, w += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    std::memcpy(w, kPairs[(v >> 52) & 0xFFF].data(), 2);
    std::memcpy(w + 2, kPairs[(v >> 40) & 0xFFF].data(), 2);
    std::memcpy(w + 4, kPairs[(v >> 28) & 0xFFF].data(), 2);
    std::memcpy(w + 6, kPairs[(v >> 16) & 0xFFF].data(), 2);
  }
  for (; p != end; p += 3, w += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(w, kPairs[v >> 12].data(), 2);
    std::memcpy(w + 2, kPairs[v & 0xFFF].data(), 2);
  }
  switch (data.size() % 3) {
    case 1: {
      const uint32_t v = uint32_t{p[0]} << 16;
      w[0] = kAlphabet[v >> 18];
      w[1] = kAlphabet[(v >> 12) & 63];
      w[2] = '=';
      w[3] = '=';
      break;
    }
    case 2: {
      const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
      w[0] = kAlphabet[v >> 18];
      w[1] = kAlphabet[(v >> 12) & 63];
      w[2] = kAlphabet[(v >> 6) & 63];
      w[3] = '=';
      break;
    }
    default: break;
  }
}

std::string encode(std::span<const uint8_t> data) {
  std::string out;
  encodeTo(data, out);
  return out;
}

std::string encode(std::string_view data) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

core::Error decodeTo(std::string_view text, std::string& out) {
  const size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 + 3);
  char* const dst = out.data() + start;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t w = 0;
  size_t si = 0;
  // Whole groups of four alphabet characters, all but the last; the last
  // (which may be padded) and any bad one are left to decodeSlow.
  while (si + 4 < text.size()) {
    const uint32_t v = kDecode0[in[si]] | kDecode1[in[si + 1]] | kDecode2[in[si + 2]] | kDecode3[in[si + 3]];
    if (v & kInvalid) break;
    // One 4-byte store per group; its spare byte is overwritten by the next
    // group or lies in the 3 bytes of slack reserved above.
    const uint32_t bytes = __builtin_bswap32(v << 8);
    std::memcpy(dst + w, &bytes, 4);
    w += 3;
    si += 4;
  }
  if (core::Error err = decodeSlow(text, si, dst, w)) {
    out.resize(start);
    return err;
  }
  out.resize(start + w);
  return core::Error();
}

core::Result<std::string> decode(std::string_view text) {
  std::string out;
  if (core::Error err = decodeTo(text, out)) return err;
  return out;
}

}  // namespace core::base64
