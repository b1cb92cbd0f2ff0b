// Wall-clock time broken down in the local time zone.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanosecond = 0;
  int64_t utcOffsetSeconds = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point t);

}  // namespace platform
