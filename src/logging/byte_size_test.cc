/*
 * Checks ParseByteSize against tables of cases. Accepts pairs texts with the byte counts they must
 * give, and Rejects pairs them with the exact error text, covering units of both bases, commas,
 * fractions, trimming of Unicode white space and the limits of double precision and 2^64.
 */
#include "logging/byte_size.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace conntally::logging {
namespace {

TEST(ParseByteSizeTest, Accepts) {
  // Four hundred zeros after the point put the number below the smallest double, so from_chars
  // reports it out of range and it counts as no bytes.
  const std::string tiny = "0." + std::string(400, '0') + "1EiB";  // below double precision
  static const struct {
    std::string text;
    std::uint64_t want;
  } cases[] = {
      {"10MB", 10000000},
      {"10 mb", 10000000},
      {"10m", 10000000},
      {"10M", 10000000},
      {"10Mb", 10000000},
      {"10MiB", 10485760},
      {"10mi", 10485760},
      {"10", 10},
      {"10b", 10},
      {"10B", 10},
      {"0", 0},
      {"1,024KB", 1024000},
      {"1,5", 15},
      {"1.5GiB", 1610612736},
      {"2.01KB", 2009},  // the product is just below 2010 and is cut, not rounded
      {"0.5k", 500},
      {"0.4", 0},
      {"5.", 5},
      {".5k", 500},
      {"3kib", 3072},
      {"1tb", 1000000000000},
      {"1Ti", 1099511627776},
      {"1p", 1000000000000000},
      {"1PiB", 1125899906842624},
      {"1e", 1000000000000000000},
      {"10EB", 10000000000000000000u},
      {"8EiB", 9223372036854775808u},
      {"18446744073709549568", 18446744073709549568u},  // the largest double below 2^64
      {"10MB \t\n", 10000000},
      {"10\t KiB", 10240},
      {"10\u00a0MB\u3000", 10000000},
      {"10\u212A", 10000},  // the Kelvin sign lower-cases to k
      {"2 \u212AiB", 2048},
      {tiny, 0},
  };
  for (const auto& c : cases) {
    const auto got = ParseByteSize(c.text);
    // The message, which reads the error, is evaluated only when the assertion fails, that is when
    // there is no value; ASSERT stops the test before *got is read.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseByteSizeTest, Rejects) {
  // Four hundred nines exceed the largest double, so this fails as out of range rather than as too
  // large.
  const std::string huge = std::string(400, '9');
  static const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"16EiB", "too large: 16EiB"},
      {"20EB", "too large: 20EB"},
      {"18446744073709551615", "too large: 18446744073709551615"},  // rounds up to 2^64
      {"10XB", "unhandled size name: xb"},
      {"10ÄB", "unhandled size name: äb"},
      {"10 M B", "unhandled size name: m b"},
      {"10 MBs", "unhandled size name: mbs"},
      {"1e5", "unhandled size name: e5"},
      {"MB", "invalid size number \"\""},
      {"", "invalid size number \"\""},
      {" 10MB", "invalid size number \"\""},
      {"-5MB", "invalid size number \"\""},
      {"+5MB", "invalid size number \"\""},
      {",,KB", "invalid size number \"\""},
      {".", "invalid size number \".\""},
      {"1.2.3MB", "invalid size number \"1.2.3\""},
      {"1,2.3.4", "invalid size number \"12.3.4\""},
      {huge + "B", "size number \"" + huge + "\" out of range"},
  };
  for (const auto& c : cases) {
    const auto got = ParseByteSize(c.text);
    // Likewise, *got in the message is read only when a value came back.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace conntally::logging
