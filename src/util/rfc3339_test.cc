/*
 * Checks that FormatRFC3339Nano and FormatRFC3339 write an instant in whatever zone TZ names at
 * the moment of the call. The fixture saves TZ before each test and restores it afterwards, and
 * every case sets its zone right before formatting, so no case leans on the zone left by another.
 * POSIX zone strings such as "XYZ-8" give fixed offsets without any zone database; only the
 * named-zone test needs the system database, and it skips itself when the files are absent.
 */
#include "util/rfc3339.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/test_spans.h"

namespace conntally::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::int64_t k20240603T060509Z = 1717394709;  // 2024-06-03T06:05:09Z

// Builds the time point straight from a nanosecond count since the epoch, so the cases can reach
// both ends of int64.
system_clock::time_point At(std::int64_t ns) { return system_clock::time_point(nanoseconds(ns)); }

// Runs each test in a chosen zone and puts the process's TZ back afterwards.
class RFC3339Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ stays empty when TZ is unset, which lets TearDown tell an unset variable apart and
    // restore it with unsetenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // localtime_r need not reread TZ by itself; tzset makes the restored zone take effect for the
    // next test.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Without tzset a formatter call could still use the zone that was read earlier.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(RFC3339Test, ZonesAndFractions) {
  // POSIX TZ offsets count hours west of UTC, so "XYZ-8" must give +08:00 and "EST5" -05:00;
  // "ABC3:30", "IST-5:30" and "NPT-5:45" check offsets with minutes. At ns = -1, floor division
  // gives second -1 with fraction 999999999, hence 23:59:59.999999999 rather than 00:00:00.
  static const struct {
    const char* tz;
    std::int64_t ns;
    const char* nano;
    const char* whole;
  } cases[] = {
      {"UTC0", k20240603T060509Z * kS + 123456789, "2024-06-03T06:05:09.123456789Z", "2024-06-03T06:05:09Z"},
      {"UTC0", k20240603T060509Z * kS + 500000000, "2024-06-03T06:05:09.5Z", "2024-06-03T06:05:09Z"},
      {"UTC0", k20240603T060509Z * kS + 1000, "2024-06-03T06:05:09.000001Z", "2024-06-03T06:05:09Z"},
      {"UTC0", k20240603T060509Z * kS, "2024-06-03T06:05:09Z", "2024-06-03T06:05:09Z"},
      {"UTC0", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"XYZ-8", k20240603T060509Z * kS + 123456789, "2024-06-03T14:05:09.123456789+08:00",
       "2024-06-03T14:05:09+08:00"},
      {"XYZ-8", k20240603T060509Z * kS + 999999999, "2024-06-03T14:05:09.999999999+08:00",
       "2024-06-03T14:05:09+08:00"},
      {"EST5", k20240603T060509Z * kS + 250000000, "2024-06-03T01:05:09.25-05:00", "2024-06-03T01:05:09-05:00"},
      {"ABC3:30", k20240603T060509Z * kS, "2024-06-03T02:35:09-03:30", "2024-06-03T02:35:09-03:30"},
      {"IST-5:30", k20240603T060509Z * kS, "2024-06-03T11:35:09+05:30", "2024-06-03T11:35:09+05:30"},
      {"NPT-5:45", k20240603T060509Z * kS + 10, "2024-06-03T11:50:09.00000001+05:45",
       "2024-06-03T11:50:09+05:45"},
      // Crossing midnight into the next and the previous day.
      {"XYZ-8", (k20240603T060509Z + 18 * 3600) * kS, "2024-06-04T08:05:09+08:00", "2024-06-04T08:05:09+08:00"},
      {"EST5", (k20240603T060509Z - 6 * 3600) * kS, "2024-06-02T19:05:09-05:00", "2024-06-02T19:05:09-05:00"},
      // Before 1970 the second is the floor of the instant, never rounded toward 1970.
      {"UTC0", -1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {"UTC0", -1500000000, "1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58Z"},
      {"UTC0", -kS, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"XYZ-8", -310478400 * kS + 1, "1960-02-29T20:00:00.000000001+08:00", "1960-02-29T20:00:00+08:00"},
      {"EST5", -1, "1969-12-31T18:59:59.999999999-05:00", "1969-12-31T18:59:59-05:00"},
      // The whole range of a nanosecond clock.
      {"UTC0", std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {"UTC0", std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
  };
  // Each case checks both formats on one instant; the whole-second form always truncates, as the
  // .999999999 cases show.
  for (const auto& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(At(c.ns)), c.nano) << c.tz << " " << c.ns;
    EXPECT_EQ(FormatRFC3339(At(c.ns)), c.whole) << c.tz << " " << c.ns;
  }
}

// Formats one instant three times across zone switches, so a zone cached from an earlier call
// would show up here.
TEST_F(RFC3339Test, FollowsZoneChangesBetweenCalls) {
  const auto t = At(k20240603T060509Z * kS);
  UseZone("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2024-06-03T06:05:09Z");
  UseZone("XYZ-8");
  EXPECT_EQ(FormatRFC3339(t), "2024-06-03T14:05:09+08:00");
  UseZone("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2024-06-03T06:05:09Z");
}

TEST_F(RFC3339Test, NamedZonesWithDaylightSaving) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York") ||
      !std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) {
    GTEST_SKIP() << "no time zone database";
  }
  UseZone("America/New_York");
  EXPECT_EQ(FormatRFC3339(At(k20240603T060509Z * kS)), "2024-06-03T02:05:09-04:00");
  // 150 days before June falls in January, outside daylight saving, so the same zone gives -05:00
  // here and -04:00 above.
  EXPECT_EQ(FormatRFC3339(At((k20240603T060509Z - 150 * 86400) * kS)), "2024-01-05T01:05:09-05:00");
  UseZone("Asia/Shanghai");
  EXPECT_EQ(FormatRFC3339Nano(At(k20240603T060509Z * kS + 5)), "2024-06-03T14:05:09.000000005+08:00");
}

}  // namespace
}  // namespace conntally::util
