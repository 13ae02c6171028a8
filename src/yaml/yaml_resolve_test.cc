/*
 * Tests ResolvePlain against a table of plain texts and their expected renderings, and Resolve
 * against scalars built by ParseFirstDocument, so style and tags come from the real parser. Show
 * flattens a Resolved into one comparable string of tag and value.
 */
#include "yaml/yaml_resolve.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "yaml/yaml_document.h"

namespace conntally::yaml {
namespace {

// The tag and the value in one comparable text: "!!int 31", "!!bool true", "!!str".
std::string Show(const Resolved& r) {
  using Type = Resolved::Type;
  // Types without a value (null, timestamp, text, other) render as their tag alone.
  switch (r.type) {
    case Type::kBool:
      return fmt::format("{} {}", r.tag, r.boolean);
    case Type::kInt:
      // The "u" suffix marks a value held in unsigned_integer, so 2^63 held there can be told
      // apart from a signed value.
      return r.big ? fmt::format("{} {}u", r.tag, r.unsigned_integer) : fmt::format("{} {}", r.tag, r.integer);
    case Type::kFloat:
      // fmt prints the shortest text that reads back to the same double, as in
      // 1.8446744073709552e+19, and writes "inf" and "nan".
      return fmt::format("{} {}", r.tag, r.floating);
    default:
      return r.tag;
  }
}

// The table probes each boundary: case forms of the words, base prefixes and the 64-bit limits,
// and float fallbacks ("0778" becomes a float because 8 is not octal; "1e400" is text because it
// overflows; "1e-400" is 0 because an underflow is kept), as well as calendar and zone validity
// for timestamps.
TEST(ResolvePlain, TypesByYaml11Rules) {
  static const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", "!!null"}, {"~", "!!null"}, {"null", "!!null"}, {"Null", "!!null"}, {"NULL", "!!null"},
      {"nULL", "!!str"}, {"none", "!!str"},
      {"y", "!!bool true"}, {"Y", "!!bool true"}, {"yes", "!!bool true"}, {"Yes", "!!bool true"},
      {"YES", "!!bool true"}, {"true", "!!bool true"}, {"True", "!!bool true"}, {"TRUE", "!!bool true"},
      {"on", "!!bool true"}, {"On", "!!bool true"}, {"ON", "!!bool true"},
      {"n", "!!bool false"}, {"N", "!!bool false"}, {"no", "!!bool false"}, {"No", "!!bool false"},
      {"NO", "!!bool false"}, {"false", "!!bool false"}, {"False", "!!bool false"},
      {"FALSE", "!!bool false"}, {"off", "!!bool false"}, {"Off", "!!bool false"}, {"OFF", "!!bool false"},
      {"yEs", "!!str"}, {"tRUE", "!!str"}, {"oN", "!!str"}, {"enabled", "!!str"},
      // Integers.
      {"0", "!!int 0"}, {"-0", "!!int 0"}, {"+12", "!!int 12"}, {"-12", "!!int -12"},
      {"0x1f", "!!int 31"}, {"0X1F", "!!int 31"}, {"-0x10", "!!int -16"}, {"0o17", "!!int 15"},
      {"0O17", "!!int 15"}, {"017", "!!int 15"}, {"0777", "!!int 511"}, {"0b101", "!!int 5"},
      {"-0B11", "!!int -3"}, {"1_000", "!!int 1000"}, {"1__0_", "!!int 10"}, {"0x_ff", "!!int 255"},
      {"9223372036854775807", "!!int 9223372036854775807"},
      {"-9223372036854775808", "!!int -9223372036854775808"},
      {"9223372036854775808", "!!int 9223372036854775808u"},
      {"18446744073709551615", "!!int 18446744073709551615u"},
      {"0xFFFFFFFFFFFFFFFF", "!!int 18446744073709551615u"},
      {"_1", "!!str"}, {"0x", "!!str"}, {"0o", "!!str"}, {"0b2", "!!str"}, {"0x1g", "!!str"},
      {"1_000x", "!!str"}, {"- 1", "!!str"}, {"-", "!!str"}, {"+", "!!str"},
      // Floats: outside the integer forms, and integers out of every integer range.
      {"0778", "!!float 778"}, {"09", "!!float 9"}, {"1.5", "!!float 1.5"}, {"-1.", "!!float -1"},
      {".5", "!!float 0.5"}, {"+.5e1", "!!float 5"}, {"1e3", "!!float 1000"}, {"1E-2", "!!float 0.01"},
      {"1_0.5", "!!float 10.5"}, {"18446744073709551616", "!!float 1.8446744073709552e+19"},
      {"-9223372036854775809", "!!float -9.223372036854776e+18"}, {"1e-400", "!!float 0"},
      {".inf", "!!float inf"}, {"+.Inf", "!!float inf"}, {"-.INF", "!!float -inf"}, {".NaN", "!!float nan"},
      {"1e400", "!!str"}, {".", "!!str"}, {"._5", "!!str"}, {"1e", "!!str"}, {"1.5.1", "!!str"},
      {"inf", "!!str"}, {".infinity", "!!str"}, {"0x1p3", "!!str"}, {"1,5", "!!str"},
      // Timestamps: the date and time must be valid.
      {"2001-12-14", "!!timestamp"}, {"2001-1-2", "!!timestamp"}, {"2000-02-29", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"}, {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-12-14T1:2:3,5+24:00", "!!timestamp"}, {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14   21:59:43", "!!timestamp"},
      {"2001-02-29", "!!str"}, {"2001-13-01", "!!str"}, {"2001-12-32", "!!str"}, {"2001-12-14T21:59:43", "!!str"},
      {"2001-12-14 21:59:43Z", "!!str"}, {"2001-12-14T24:00:00Z", "!!str"}, {"2001-12-14T21:59:60Z", "!!str"},
      {"2001-12-14T21:59:43+0500", "!!str"}, {"2001-12-14x", "!!str"}, {"12001-12-14", "!!str"},
      // Anything else is text.
      {"abc", "!!str"}, {"1h", "!!str"}, {"12:30", "!!str"}, {"<<", "!!str"}, {"=", "!!str"},
  };
  for (const auto& c : cases) {
    // The text is quoted in the message so that a failing empty or space-containing case is still
    // visible.
    EXPECT_EQ(Show(ResolvePlain(c.text)), c.want) << '"' << c.text << '"';
  }
}

// Each document's root is one scalar; "!!bool 1" shows only its tag because "1" resolves to an
// int, not a bool.
TEST(Resolve, StyleAndExplicitTags) {
  static const struct {
    std::string_view doc;
    std::string_view want;
  } cases[] = {
      {"5", "!!int 5"},
      {"'5'", "!!str"},
      {"\"true\"", "!!str"},
      {"|\n  5\n", "!!str"},
      {"! 5", "!!str"},
      {"!!str 5", "!!str"},
      {"!!int 5", "!!int 5"},
      {"!!int '5'", "!!int 5"},
      {"!!int five", "!!int"},
      {"!!float 5", "!!float 5"},
      {"!!bool 1", "!!bool"},
      {"!!binary aGk=", "!!binary"},
      {"!local 5", "!local"},
  };
  for (const auto& c : cases) {
    auto root = ParseFirstDocument(c.doc);
    // An ASSERT failure returns from the test, so the cases after a parse failure are not run.
    ASSERT_TRUE(root) << c.doc << ": " << root.error().Text();
    // The root node is reached through the parse result and the handle it holds.
    EXPECT_EQ(Show(Resolve(**root)), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace conntally::yaml
