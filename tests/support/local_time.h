// Fixed moments of the local time zone, for tests of names and records
// stamped with local time.
#pragma once

#include <chrono>
#include <ctime>

namespace tavo::testing {

/// The moment `year`-`month`-`day` `hour`:`minute`:`second` in the
/// process's local time zone (daylight saving as it applies then).
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                       int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

}  // namespace tavo::testing
