/*
 * Checks the text DurationText gives for nanosecond counts and for coarser duration types.
 */
#include "util/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "util/test_spans.h"

namespace conntally::util {
namespace {

using std::chrono::nanoseconds;

// Below a minute the text uses one unit with a decimal fraction and no trailing zeros, so 12500
// gives 12.5µs. From a minute up it uses h, m and s fields, and the zero fields below the largest
// are still written, so one hour is 1h0m0s.
TEST(DurationTextTest, Table) {
  static const struct {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {12500, "12.5\u00b5s"},
      {52300, "52.3\u00b5s"},
      {999999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {3217 * kUs, "3.217ms"},
      {250 * kMs, "250ms"},
      {kMs + 1, "1.000001ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {kS + 1, "1.000000001s"},
      {59 * kS, "59s"},
      {kMin, "1m0s"},
      {2 * kMin + 3 * kS, "2m3s"},
      {kH, "1h0m0s"},
      {kH + 2 * kMin + 3500 * kMs, "1h2m3.5s"},
      {168 * kH, "168h0m0s"},
      {-1, "-1ns"},
      {-1500 * kMs, "-1.5s"},
      {-12500, "-12.5\u00b5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want) << c.ns << "ns";
  }
}

// 168 hours and 250 milliseconds give the same text as their nanosecond counts in the table.
TEST(DurationTextTest, AcceptsCoarserDurations) {
  EXPECT_EQ(DurationText(std::chrono::hours(168)), "168h0m0s");
  EXPECT_EQ(DurationText(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace conntally::util
