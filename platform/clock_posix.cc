#include "platform/clock.h"

#include <ctime>

namespace platform {

LocalTime localTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast: a moment before 1970 still has a nanosecond part in
  // [0, 1e9) and the second before it.
  auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.nanosecond = duration_cast<nanoseconds>(t - secs).count();
  lt.utcOffsetSeconds = tm.tm_gmtoff;
  return lt;
}

}  // namespace platform
