// Duration parsing: the written form of a span of time, such as "1s", "250ms", "1.5h",
// "1h30m" or "-2d12h", read into a count of nanoseconds.
//
// A duration is an optional sign followed by one or more terms, each a decimal number
// with an optional fraction and a unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms",
// "s", "m", "h", "d" (24 hours) or "w" (7 days). A lone "0" needs no unit. Fractions are
// exact to the nanosecond (digits beyond are cut off). The result must fit a signed
// 64-bit count of nanoseconds. Pure function; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "util/error.h"

namespace conntally::util {

// The span `text` stands for. Errors, with the text and the unit in double quotes:
//   time: invalid duration "<text>"                          empty, malformed or too large
//   time: missing unit in duration "<text>"                  a number without a unit
//   time: unknown unit "<unit>" in duration "<text>"         a unit not listed above
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace conntally::util
