// RFC 3339 time stamps in the process's local time zone, as the log writes them:
// "2024-06-03T14:05:09.123456789+08:00", "2024-06-03T06:05:09.5Z",
// "2024-06-03T14:05:09+08:00".
//
// The zone is read at each call (localtime_r), so a change of TZ followed by tzset()
// takes effect at the next call. The offset is written "Z" when it is zero, otherwise as
// a sign, two-digit hours, a colon and two-digit minutes. Times before 1970 are handled.
// No state is kept; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace conntally::util {

// To the nanosecond: when the fraction of the second is not zero, a point and up to nine
// digits follow the seconds, trailing zeros dropped.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// To the whole second (the fraction is cut off, never rounded).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace conntally::util
