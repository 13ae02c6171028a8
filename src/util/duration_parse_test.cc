/*
 * Tests ParseDuration against a table of accepted texts with their nanosecond counts, a table of
 * refused texts with the exact error wording, and a round trip through DurationText. The accepted
 * cases cover signs, fractions, every unit including both micro spellings, and the exact ends of
 * the signed 64-bit nanosecond range. The refused cases cover missing or unknown units, stray
 * signs and spaces, and values one step beyond that range.
 */
#include "util/duration_parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "util/duration.h"
#include "util/test_spans.h"

namespace conntally::util {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// Fractions are cut, not rounded: 0.9999999999999999999999s keeps nine fractional digits,
// 0.999999999s, one nanosecond short of a second.
TEST(ParseDurationTest, Accepted) {
  static const struct {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", kUs},
      {"1\u00b5s", kUs},  // micro sign
      {"1\u03bcs", kUs},  // Greek mu
      {"250ms", 250 * kMs},
      {"1s", kS},
      {"+5s", 5 * kS},
      {"-1.5s", -1500 * kMs},
      {"1.5h", 90 * kMin},
      {"1h30m", 90 * kMin},
      {"1h1m1s1ms1us1ns", kH + kMin + kS + kMs + kUs + 1},
      {"1d", 24 * kH},
      {"1w", 7 * 24 * kH},
      {"168h", 168 * kH},
      {".5s", 500 * kMs},
      {"5.s", 5 * kS},
      {"1.0000000001s", kS},  // digits past the nanosecond are cut off
      {"0.9999999999999999999999s", kS - 1},
      {"1.1234567891234567891h", 4044444440844},  // exact, not rounded through a double
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin64},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin64},
      {"000000000000000000000000001s", kS},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.text);
    // ASSERT stops the test at the first text that fails, printing the parser's error text for it.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.ns) << c.text;
  }
}

// The unit in an unknown-unit error is every character from the end of the number up to the next
// digit or the end, so 1s+2s reports s+. Out-of-range values give the plain invalid-duration text;
// for example, 15251w is 2562168h, which is past the 2562047h47m16.854775807s limit.
TEST(ParseDurationTest, Refused) {
  static const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s.", "time: invalid duration \"1s.\""},
      {"1s-", "time: unknown unit \"s-\" in duration \"1s-\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1s+2s", "time: unknown unit \"s+\" in duration \"1s+2s\""},
      {"3 s", "time: unknown unit \" s\" in duration \"3 s\""},
      {"1y", "time: unknown unit \"y\" in duration \"1y\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      // Quoting keeps the line readable whatever the text holds.
      {std::string("1\n", 2), "time: unknown unit \"\\n\" in duration \"1\\n\""},
      // Beyond the signed 64-bit range of nanoseconds.
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"15251w", "time: invalid duration \"15251w\""},
      {"2562047h47m17s", "time: invalid duration \"2562047h47m17s\""},
      {"99999999999999999999999s", "time: invalid duration \"99999999999999999999999s\""},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.text);
    // The streamed message is built only when the assertion fails, so got->count() is read only
    // when a value came back.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

// Each DurationText output, including the µs form and both range ends, must parse back to the same
// count.
TEST(ParseDurationTest, ReadsBackItsOwnText) {
  const std::int64_t spans[] = {1, 999, 12500, 3217 * kUs, 1500 * kMs, 2 * kMin + 3 * kS, 168 * kH, -kS, kMax, kMin64};
  for (std::int64_t ns : spans) {
    const std::string text = DurationText(std::chrono::nanoseconds(ns));
    const auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->count(), ns) << text;
  }
}

}  // namespace
}  // namespace conntally::util
