/*
 * Checks that FormatValue switches between plain and exponent notation at its boundaries, keeps
 * the shortest round-trip digits, and writes NaN and the infinities. Also checks EncodeText's
 * lines, escaping and timestamps, output with no help text and no labels, and that a header
 * followed by slices of any size equals the whole family's text.
 */
#include "prom/text_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace conntally::prom {
namespace {

// 1e6 is the first integer in exponent notation, while 999999.9 stays plain because it is not
// integral and its exponent is 5. 9007199254740993 cannot be represented, so the nearest double
// ...992 is printed. 0.1 + 0.2 needs all 17 digits, and 5e-324 is the smallest subnormal.
TEST(FormatValueTest, ShortestRoundTripText) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {3, "3"},
      {100, "100"},
      {999999, "999999"},
      {-999999, "-999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {123456789012, "1.23456789012e+11"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456.5, "123456.5"},
      {999999.9, "999999.9"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
  }
}

TEST(EncodeTextTest, WritesFamilyLines) {
  MetricFamily family("http_requests_total", "Requests by path.\nBackslash \\ stays \"quoted\".",
                      MetricType::kCounter);
  // The path contains a quote, a backslash and a line feed, each of which must be escaped inside
  // the quoted label value.
  family.AddSample({{"method", "GET"}, {"path", "/a\"b\\c\nd"}}, 2);
  family.AddSample({{"method", "POST"}, {"path", ""}}, 1e6, 1700000000123);
  std::string out = "previous\n";
  EncodeText(family, &out);
  EXPECT_EQ(out,
            "previous\n"
            "# HELP http_requests_total Requests by path.\\nBackslash \\\\ stays \"quoted\".\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{method=\"GET\",path=\"/a\\\"b\\\\c\\nd\"} 2\n"
            "http_requests_total{method=\"POST\",path=\"\"} 1e+06 1700000000123\n");
}

TEST(EncodeTextTest, UnlabelledSamplesAndNoHelp) {
  MetricFamily family("up", "", MetricType::kUntyped);
  family.AddSample({}, 1);
  // A negative timestamp is written with its sign.
  family.AddSample({}, 0.5, -5);
  std::string out;
  EncodeText(family, &out);
  EXPECT_EQ(out,
            "# TYPE up untyped\n"
            "up 1\n"
            "up 0.5 -5\n");
}

// Slices of any size, one after the other, give what the whole family gives: among the
// samples, values that escape to twice their length, and label sets of different sizes.
TEST(EncodeTextTest, InSlices) {
  MetricFamily family("x", "help", MetricType::kGauge);
  // 300 quotes escape to 600 bytes, which hits the worst case of the doubling bound.
  family.AddSample({{"a", std::string(300, '"')}}, 1);
  family.AddSample({{"a", "b"}, {"c", std::string(50, '\\')}}, 2);
  // Label sets of zero, one and two names in one family exercise the per-set size of the label
  // names.
  family.AddSample({}, 3, 17);
  family.AddSample({{"a", "\n\n"}}, 4);
  family.AddSample({{"a", "plain"}}, 5);
  std::string whole;
  EncodeText(family, &whole);
  // A slice size of 100 exceeds the five samples and relies on clamping.
  for (const std::size_t slice : {1, 2, 3, 100}) {
    std::string out;
    EncodeTextHeader(family, &out);
    for (std::size_t begin = 0; begin < family.samples.size(); begin += slice) {
      EncodeTextSamples(family, begin, begin + slice, &out);
    }
    EXPECT_EQ(out, whole) << slice;
  }
  std::string none;
  // An empty range and a range entirely past the end both append nothing.
  EncodeTextSamples(family, 4, 4, &none);
  EncodeTextSamples(family, 9, 12, &none);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace conntally::prom
