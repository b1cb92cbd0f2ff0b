// Time zones from the system's zone database (/usr/share/zoneinfo, or the
// directory $TZDIR names): a moment broken down in a named zone or in the
// local one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error/error.h"

namespace platform {

struct ZonedTime {
  int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int utcOffsetSeconds = 0;  // east of UTC positive
  std::string abbreviation;  // "PST"; empty when the zone's data has none
};

// `t` in the zone `zone` ("America/Los_Angeles"); fails when the zone's
// data cannot be loaded. Any second of the 64-bit range. Any thread.
core::Result<ZonedTime> timeInZone(const std::string& zone, std::chrono::sys_seconds t);

// `t` in the local zone ($TZ, else the system's own; UTC when neither can
// be read). Any thread.
ZonedTime timeInLocalZone(std::chrono::sys_seconds t);

}  // namespace platform
