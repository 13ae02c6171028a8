// Spans of time in nanoseconds, for tests that write times and durations as integers.
#pragma once

#include <cstdint>

namespace conntally::util {

inline constexpr std::int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;

}  // namespace conntally::util
