/*
 * Table-driven checks of the two number parsers, and of the megabyte conversion declared elsewhere
 * in the logger. Each row pairs a text with its expected value or failure, and the boundary rows
 * sit on either side of the 64-bit limits. The failing text is streamed into each check, so a
 * broken row can be told from its neighbours.
 */
#include "base/log/parse.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/log/log.h"

namespace base::log {
namespace {

TEST(ParseDecimal, SignAndDigitsOnly) {
  struct Case {
    std::string_view text;
    int64_t want;
    std::string_view error;  // empty: parses
  };
  // The two extremes differ in magnitude by one, so 9223372036854775808 parses only behind a
  // minus. The last rows hold forms that the unsigned parser accepts but this one must refuse,
  // such as "1_0".
  const Case cases[] = {
      {"0", 0, ""},
      {"+3", 3, ""},
      {"-12", -12, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 0, "ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, "ParseInt: parsing \"-\": invalid syntax"},
      {"2 ", 0, "ParseInt: parsing \"2 \": invalid syntax"},
      {" 2", 0, "ParseInt: parsing \" 2\": invalid syntax"},
      {"0x2", 0, "ParseInt: parsing \"0x2\": invalid syntax"},
      {"1_0", 0, "ParseInt: parsing \"1_0\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto r = parseDecimal(c.text);
    // Compared on success too, where the message must be empty.
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(ParseUnsignedAnyBase, PrefixesAndUnderscores) {
  struct Case {
    std::string_view text;
    uint64_t want;
    bool ok;
  };
  // "010" is 8 because a leading zero selects octal, while "0" alone is zero. "0_" fails although
  // something follows its prefix: an underscore is no digit.
  const Case cases[] = {
      {"1", 1, true},          {"200", 200, true},     {"0", 0, true},          {"00", 0, true},
      {"0x10", 16, true},      {"0X1f", 31, true},     {"010", 8, true},        {"0o17", 15, true},
      {"0b101", 5, true},      {"1_000", 1000, true},  {"0x_10", 16, true},     {"0_10", 8, true},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), true},
      {"08", 0, false},        {"abc", 0, false},      {"-1", 0, false},        {"+1", 0, false},
      {" 1", 0, false},        {"1 ", 0, false},       {"1.5", 0, false},       {"0x", 0, false},
      {"0b2", 0, false},       {"_1", 0, false},       {"1_", 0, false},        {"1__0", 0, false},
      {"0_", 0, false},        {"18446744073709551616", 0, false},
  };
  for (const Case& c : cases) {
    auto r = parseUnsignedAnyBase(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Both must hold before the value is read; a row that wrongly parses is already reported
    // above.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(parseUnsignedAnyBase("08").error().message(), "ParseUint: parsing \"08\": invalid syntax");
  // Twenty nines overflow at the last digit, as nineteen still fit in 64 bits.
  EXPECT_EQ(parseUnsignedAnyBase("99999999999999999999").error().message(),
            "ParseUint: parsing \"99999999999999999999\": value out of range");
}

TEST(MegabytesToBytes, ShiftsAndSaturates) {
  EXPECT_EQ(megabytesToBytes(200), 209715200u);
  EXPECT_EQ(megabytesToBytes(1), 1048576u);
  EXPECT_EQ(megabytesToBytes(0), 0u);
  // 2^44 - 1, the largest count whose shift by 20 loses no bits. One more would shift to exactly
  // 2^64, so the result must stick at the maximum instead of becoming 0.
  const uint64_t largest = std::numeric_limits<uint64_t>::max() >> 20;
  EXPECT_EQ(megabytesToBytes(largest), largest << 20);
  EXPECT_EQ(megabytesToBytes(largest + 1), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(megabytesToBytes(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace base::log
