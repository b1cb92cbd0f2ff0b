#include "base/demangle/demangle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::demangle {
namespace {

class DemangleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

struct Case {
  std::string in;
  std::string want;
};

TEST_F(DemangleTest, ThirdScheme) {
  const std::vector<Case> cases = {
      {"varkel3_1base_1flag", "varkel3/base/flag"},
      {"varkel3_1a_0b", "varkel3/a.b"},
      {"_x41", "A"},
      {"__", "_"},
      {"_2_3_4_5_6_7_8_9_a_b_c", "*,{}[]()\" ;"},
      {"a_u00e9b", "a\xc3\xa9" "b"},
      {"_U0001F600", "\xf0\x9f\x98\x80"},
      {"no escapes at all", "no escapes at all"},
      {"\xff_0\x80", "\xff.\x80"},  // high bytes pass unchanged
      // A surrogate, a negative number and one beyond U+10FFFF read fine
      // but are no code points.
      {"_ud800", "\xef\xbf\xbd"},
      {"_x-1", "\xef\xbf\xbd"},
      {"_U00110000", "\xef\xbf\xbd"},
      // Whole input back unchanged.
      {"abc_", "abc_"},
      {"a_qb", "a_qb"},
      {"a_x4", "a_x4"},
      {"a_xzz", "a_xzz"},
      {"a_UFFFFFFFF", "a_UFFFFFFFF"},
      {"_1ok_x4", "_1ok_x4"},
  };
  for (const Case& c : cases) EXPECT_EQ(V3Demangle(c.in), c.want) << c.in;
}

TEST_F(DemangleTest, SecondScheme) {
  const std::vector<Case> cases = {
      {"varkel3..z2fbase..z2fflag", "varkel3/base/flag"},
      {"a..u00e9", "a\xc3\xa9"},
      {"a..U0001F600", "a\xf0\x9f\x98\x80"},
      {"T..M", "T..M"},      // another letter: copied
      {"end..", "end.."},    // nothing after the dots
      {"a..z4", "a..z4"},    // too few digits left: copied
      {"\xe9", "\xc3\xa9"},  // a byte above 0x7f as the code point of its value
      {"a..z-1", "a\xef\xbf\xbd"},
      // Escapes that read as U+FFFD give the whole input back.
      {"x..ufffd..z2f", "x..ufffd..z2f"},
      {"x..zqq..z2f", "x..zqq..z2f"},
  };
  for (const Case& c : cases) EXPECT_EQ(V2Demangle(c.in), c.want) << c.in;
}

TEST_F(DemangleTest, SchemeChoiceAndDetection) {
  const std::vector<Case> cases = {
      {"a_b", "a/b"},
      {"varkel3_a_b.F", "varkel3/a/b.F"},
      {"varkel3_1a_1b.F", "varkel3/a/b.F"},
      {"varkel3..z2fa.F_x", "varkel3/a.F_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(DemanglePackagePath(c.in), c.want) << c.in;

  EXPECT_TRUE(HasMangledPackagePath("varkel3_a"));
  EXPECT_TRUE(HasMangledPackagePath("varkel3_1a"));
  EXPECT_TRUE(HasMangledPackagePath("varkel3..z2fa"));
  EXPECT_FALSE(HasMangledPackagePath("varkel3/base/flag"));
  EXPECT_FALSE(HasMangledPackagePath("a_b"));
  EXPECT_FALSE(HasMangledPackagePath("varkel3..z2"));
}

TEST_F(DemangleTest, HexDigitsToRune) {
  EXPECT_EQ(hexDigitsToRune("41"), 0x41);
  EXPECT_EQ(hexDigitsToRune("+7fffffff"), 0x7fffffff);
  EXPECT_EQ(hexDigitsToRune("-80000000"), INT32_MIN);
  EXPECT_EQ(hexDigitsToRune("80000000"), 0xFFFD);
  EXPECT_EQ(hexDigitsToRune(""), 0xFFFD);
  EXPECT_EQ(hexDigitsToRune("-"), 0xFFFD);
  EXPECT_EQ(hexDigitsToRune("4g"), 0xFFFD);
}

}  // namespace
}  // namespace base::demangle
