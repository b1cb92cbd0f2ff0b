/*
 * Both lookups, by name and local, end in one routine that copies cctz's civil fields and offset.
 */
#include "platform/timezone.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

namespace platform {
namespace {

ZonedTime breakDown(const cctz::time_zone& tz, std::chrono::sys_seconds t) {
  const cctz::time_point<cctz::seconds> tp(t.time_since_epoch());
  const cctz::time_zone::absolute_lookup al = tz.lookup(tp);
  ZonedTime z;
  z.year = al.cs.year();
  z.month = al.cs.month();
  z.day = al.cs.day();
  z.hour = al.cs.hour();
  z.minute = al.cs.minute();
  z.second = al.cs.second();
  z.utcOffsetSeconds = al.offset;
  // A null pointer must not reach std::string's assignment; the field then stays empty.
  if (al.abbr != nullptr) z.abbreviation = al.abbr;
  return z;
}

}  // namespace

core::Result<ZonedTime> timeInZone(const std::string& zone, std::chrono::sys_seconds t) {
  cctz::time_zone tz;
  // On failure cctz sets `tz` to UTC, so going on would give UTC fields for another zone.
  if (!cctz::load_time_zone(zone, &tz)) return core::Error::New("load time zone " + zone + ": no zone data");
  return breakDown(tz, t);
}

ZonedTime timeInLocalZone(std::chrono::sys_seconds t) { return breakDown(cctz::local_time_zone(), t); }

}  // namespace platform
