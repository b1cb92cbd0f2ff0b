/*
 * Pins down both directions of the codec: known vectors, appending to existing text, round trips
 * over many lengths, and the exact offset reported for malformed text. Where a test uses a decoded
 * value, it first asserts success, because dereferencing a failed Result throws.
 */
#include "core/base64/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace core::base64 {
namespace {

// Views let `plain` hold zero bytes. The last row gives an explicit length, since a view made from
// that literal alone would end at its first zero.
struct Vector {
  std::string_view plain;
  std::string_view encoded;
};

// RFC 4648 section 10, plus the two characters past the letters and digits.
constexpr Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff", "+/8="},
    {std::string_view("\x00\x00\x00", 3), "AAAA"},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(encode(v.plain), v.encoded);
    const auto decoded = decode(v.encoded);
    ASSERT_TRUE(decoded.ok()) << v.encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, v.plain);
  }
}

TEST(Base64, EncodeToAppendsAfterExistingText) {
  std::string url = "data:image/png;base64,";
  const uint8_t bytes[] = {'f', 'o', 'o', 'b'};
  encodeTo(bytes, url);
  EXPECT_EQ(url, "data:image/png;base64,Zm9vYg==");
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::mt19937 rng(7);
  std::vector<size_t> sizes;
  for (size_t n = 0; n < 40; ++n) sizes.push_back(n);
  // 1 << 20 leaves remainder 1 modulo 3 and the next size remainder 2, so both large texts end in
  // padding.
  sizes.push_back(1 << 20);
  sizes.push_back((1 << 20) + 1);
  for (size_t n : sizes) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(n < 40 ? (i * 37 + n) & 0xFF : rng() & 0xFF);
    const std::string text = encode(plain);
    ASSERT_EQ(text.size(), encodedLength(n));
    const auto back = decode(text);
    ASSERT_TRUE(back.ok()) << n << ": " << back.error().message();
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(Base64, TrailingBitsBelowTheLastByteAreIgnored) {
  // 'Z' and 'h' carry the bits 011001 100001. The first eight are 'f'; the last four, 0001, are
  // dropped.
  const auto decoded = decode("Zh==");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, "f");
}

TEST(Base64, RejectsMalformedTextAtTheFaultyByte) {
  struct Reject {
    std::string_view text;
    size_t offset;
  };
  // The offset depends on the fault. A group cut short without padding is reported at its first
  // character, so "Zm9vY" gives 4. A missing second "=" is reported at the end of the text, so
  // "Zg=" gives 3.
  const Reject rejects[] = {
      {"Z", 0},                // lone character
      {"Zg", 0},               // group cut short, no padding
      {"Zm9vY", 4},
      {"Zg=", 3},              // one "=" where two are needed
      {"Z===", 1},             // padding after a single character
      {"====", 0},
      {"Zg=A", 2},
      {"Zg==Zg==", 4},         // anything after the padding
      {"Zm8=Zm8=", 4},
      {"Zg==\n", 4},
      {"Zm9v!", 4},            // outside the alphabet
      {"Zm 9v", 2},
      {"Zm9v\nYmFy", 4},       // line breaks are not skipped
      {"Zm9v\r\n", 4},
      {"Zm9vYmFy====", 8},
      {"Zm9-", 3},             // URL alphabet is not this one
      {"Zm9_", 3},
      {"Zm9v\xc3\xa9", 4},
  };
  for (const Reject& r : rejects) {
    const auto decoded = decode(r.text);
    ASSERT_FALSE(decoded.ok()) << r.text;
    EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(r.offset)) << r.text;
  }
}

TEST(Base64, DecodeToKeepsOldContentOnFailure) {
  std::string out = "keep";
  // The first group is valid and decodes to "foo", so this also shows that no partial output stays
  // behind.
  EXPECT_FALSE(decodeTo("Zm9vYmF", out).ok());
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(decodeTo("Zm9v", out).ok());
  EXPECT_EQ(out, "keepfoo");
}

}  // namespace
}  // namespace core::base64
