#include "util/rfc3339.h"

#include <cstdint>
#include <ctime>

namespace conntally::util {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Writes v as exactly `width` decimal digits ending just before `end`; returns the start.
char* PutDigits(char* end, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

std::string Format(std::chrono::system_clock::time_point t, bool with_fraction) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division: the second that holds the instant, and a fraction in [0, 1e9).
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }

  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr && gmtime_r(&tt, &tm) == nullptr) {
    tm = std::tm{};  // outside the calendar's range; unreachable with 64-bit time_t
  }

  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+hh:mm" is 35 characters; the year may be longer.
  char buf[64];
  char* p = buf;
  std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year < 10000) {
    p = PutDigits(p + 4, static_cast<std::uint32_t>(year), 4) + 4;
  } else {
    int width = 0;
    for (std::int64_t y = year; y != 0; y /= 10) ++width;
    p = PutDigits(p + width, static_cast<std::uint32_t>(year), width) + width;
  }
  *p++ = '-';
  p = PutDigits(p + 2, static_cast<std::uint32_t>(tm.tm_mon + 1), 2) + 2;
  *p++ = '-';
  p = PutDigits(p + 2, static_cast<std::uint32_t>(tm.tm_mday), 2) + 2;
  *p++ = 'T';
  p = PutDigits(p + 2, static_cast<std::uint32_t>(tm.tm_hour), 2) + 2;
  *p++ = ':';
  p = PutDigits(p + 2, static_cast<std::uint32_t>(tm.tm_min), 2) + 2;
  *p++ = ':';
  p = PutDigits(p + 2, static_cast<std::uint32_t>(tm.tm_sec), 2) + 2;

  if (with_fraction && frac != 0) {
    int digits = 9;
    auto f = static_cast<std::uint32_t>(frac);
    while (f % 10 == 0) {
      f /= 10;
      --digits;
    }
    *p++ = '.';
    p = PutDigits(p + digits, f, digits) + digits;
  }

  const long offset = tm.tm_gmtoff;  // seconds east of UTC
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // Whole minutes, cut toward zero; a zone's odd seconds are not written.
    long minutes = offset / 60;
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    p = PutDigits(p + 2, static_cast<std::uint32_t>(minutes / 60), 2) + 2;
    *p++ = ':';
    p = PutDigits(p + 2, static_cast<std::uint32_t>(minutes % 60), 2) + 2;
  }
  return std::string(buf, p);
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return Format(t, true); }

std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return Format(t, false); }

}  // namespace conntally::util
