/*
 * Checks ReadInteger against tables of accepted and refused texts and spot-checks ReadBoolean.
 * Accepted cases pin the double-based reading: truncation toward zero, underflow to zero, lost
 * precision above 2^53, clamping at the int64 limits, and infinity and not-a-number handling.
 * Refused cases pin the exact error text, including escaped control characters, and which texts
 * count as invalid syntax and which as value out of range.
 */
#include "flags/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace conntally::flags {
namespace {

// Expected results of clamping: any value at or beyond 2^63 in magnitude, infinity included.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ReadIntegerTest, Accepted) {
  static const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"9669", 9669},
      {"9669.9", 9669},
      {"9.669e3", 9669},
      {"96690E-1", 9669},
      {"+7", 7},
      {"-1", -1},
      {"-1.9", -1},  // toward zero
      {"0.5", 0},
      {".5", 0},
      {"5.", 5},
      {"007", 7},
      {"1e-400", 0},                           // below double precision: zero
      {"9007199254740993", 9007199254740992},  // read as a double
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"inf", kMax},
      {"-Infinity", kMin},
      {"NaN", 0},
      {"-nan", 0},
  };
  for (const auto& c : cases) {
    const auto got = ReadInteger(c.text);
    // ASSERT returns from the test at the first refused case, printing its text and error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each case compares the whole message, so any change to NumberError's wording or quoting fails
// here.
TEST(ReadIntegerTest, Refused) {
  static const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"abc", "parsing \"abc\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {".", "parsing \".\": invalid syntax"},
      {"1e", "parsing \"1e\": invalid syntax"},
      {"e5", "parsing \"e5\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1 ", "parsing \"1 \": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"1_000", "parsing \"1_000\": invalid syntax"},
      {"--1", "parsing \"--1\": invalid syntax"},
      {"nan(1)", "parsing \"nan(1)\": invalid syntax"},
      {"8080\n", "parsing \"8080\\n\": invalid syntax"},
      {"1e400", "parsing \"1e400\": value out of range"},
      {"-1e99999999999999999999", "parsing \"-1e99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    const auto got = ReadInteger(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Only exact spellings count; "yes" is refused with the same message form that ReadInteger uses.
TEST(ReadBooleanTest, DeclaredDefaultsAndRefusal) {
  EXPECT_EQ(ReadBoolean("true"), true);
  EXPECT_EQ(ReadBoolean("false"), false);
  EXPECT_EQ(ReadBoolean("1"), true);
  ASSERT_FALSE(ReadBoolean("yes").has_value());
  EXPECT_EQ(ReadBoolean("yes").error().Text(), "parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace conntally::flags
