/*
 * Tests the model's name and text rules and the checks that a Desc and a constant metric apply on
 * top of them. Each table case is run through the rule under test and its result compared with the
 * expected outcome, with the case printed on failure. Constant metrics are checked for a matching
 * label count, and the Must variant is expected to end the process on a mismatch.
 */
#include "prom/model.h"

#include <string>

#include <gtest/gtest.h>

#include "prom/collector.h"
#include "prom/desc.h"

namespace conntally::prom {
namespace {

// A colon is allowed in metric names but not in label names, so "a:b" and ":a" separate the two
// rules. The empty name, a leading digit, punctuation, a blank and non-ASCII bytes fail both.
TEST(NamesTest, MetricAndLabelNames) {
  static const struct {
    const char* name;
    bool metric;
    bool label;
  } cases[] = {
      {"a", true, true},           {"_a9", true, true},       {"http_requests_total", true, true},
      {"a:b", true, false},        {":a", true, false},       {"", false, false},
      {"9a", false, false},        {"a-b", false, false},     {"a b", false, false},
      {"a.b", false, false},       {"\xc3\xa4", false, false}, {"A_Z", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsValidLabelName(c.name), c.label) << c.name;
  }
}

// The cases cover each kind of rejection: bytes that cannot start a sequence, overlong forms,
// surrogates, code points past the upper bound, sequences cut off at the end and a bad
// continuation byte. An embedded NUL is still valid.
TEST(Utf8Test, AcceptsWellFormedOnly) {
  static const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"port 443", true},
      {"\xc3\xbc", true},                    // ü
      {"\xe2\x82\xac", true},                // €
      {"\xf0\x9d\x84\x9e", true},            // U+1D11E
      {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xff", false},
      {"\x80", false},                       // lone continuation byte
      {"\xc0\x80", false},                   // overlong NUL
      {"\xc1\xbf", false},                   // overlong
      {"\xe0\x80\x80", false},               // overlong
      {"\xed\xa0\x80", false},               // surrogate
      {"\xf4\x90\x80\x80", false},           // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},                   // cut short
      {"ok\xe2", false},
      {"\xc3\x28", false},                   // bad continuation
  };
  // Quote keeps the failure message printable whatever bytes the case holds.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << Quote(c.text);
  }
}

// A case passes when Check yields a value exactly when the case is expected to be valid. A
// repeated label name, a double-underscore prefix, a hyphen and an empty label name are all
// expected to fail.
TEST(DescTest, ChecksNameAndLabels) {
  static const struct {
    const char* name;
    std::vector<std::string> labels;
    bool valid;
  } cases[] = {
      {"conns", {"port", "tcp_version"}, true},
      {"conns", {}, true},
      {"9conns", {"port"}, false},
      {"conns", {"port", "port"}, false},
      {"conns", {"__port"}, false},
      {"conns", {"po-rt"}, false},
      {"conns", {""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Desc(c.name, "help", c.labels, MetricType::kGauge).Check().has_value(), c.valid) << c.name;
  }
  // Invalid UTF-8 in the help text also fails the check, even with a valid name and no labels.
  EXPECT_FALSE(Desc("conns", "\xff", {}, MetricType::kGauge).Check().has_value());
}

TEST(ConstMetricTest, LabelCountMustMatch) {
  const auto desc = NewDesc("conns", "help", {"port", "tcp_version"}, MetricType::kGauge);
  ASSERT_TRUE(NewConstMetric(desc, {"22", "4"}, 3).has_value());
  // One value for two label names yields no metric.
  EXPECT_FALSE(NewConstMetric(desc, {"22"}, 3).has_value());
  // A descriptor with an invalid metric name yields no metric even when the label count matches.
  EXPECT_FALSE(NewConstMetric(NewDesc("9x", "help", {}, MetricType::kGauge), {}, 3).has_value());
  // Three values for two label names must end the process with this message.
  EXPECT_DEATH(MustNewConstMetric(desc, {"22", "4", "x"}, 3), "inconsistent label cardinality");
}

}  // namespace
}  // namespace conntally::prom
