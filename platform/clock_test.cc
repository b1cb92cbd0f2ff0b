/*
 * Checks localTime against known instants by switching the process-wide TZ variable for each case,
 * then puts the zone back so later tests in the same process are unaffected.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

using namespace std::chrono;

TEST(LocalTimeTest, BreaksDownInTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; later, old only tells set from
  // unset.
  std::string saved = old ? old : "";
  // 1700000000 is 22:13:20 UTC, so November at five hours behind gives 17:13:20; the July case is
  // four behind.
  struct Case {
    const char* tz;
    system_clock::time_point t;
    LocalTime want;
  } cases[] = {
      {"UTC", system_clock::time_point(seconds(1000000000) + nanoseconds(5)), {2001, 9, 9, 1, 46, 40, 5, 0}},
      // Before 1970 the second is rounded down and the fraction stays positive.
      {"UTC", system_clock::time_point(milliseconds(-750)), {1969, 12, 31, 23, 59, 59, 250000000, 0}},
      {"EST5EDT", system_clock::time_point(seconds(1700000000)), {2023, 11, 14, 17, 13, 20, 0, -5 * 3600}},
      {"EST5EDT", system_clock::time_point(seconds(1690000000)), {2023, 7, 22, 0, 26, 40, 0, -4 * 3600}},
  };
  // localtime_r need not reread TZ, so tzset follows each setenv.
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    LocalTime got = localTime(c.t);
    EXPECT_EQ(got.year, c.want.year) << c.tz;
    EXPECT_EQ(got.month, c.want.month) << c.tz;
    EXPECT_EQ(got.day, c.want.day) << c.tz;
    EXPECT_EQ(got.hour, c.want.hour) << c.tz;
    EXPECT_EQ(got.minute, c.want.minute) << c.tz;
    EXPECT_EQ(got.second, c.want.second) << c.tz;
    EXPECT_EQ(got.nanosecond, c.want.nanosecond) << c.tz;
    EXPECT_EQ(got.utcOffsetSeconds, c.want.utcOffsetSeconds) << c.tz;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace platform
