/*
 * Tests AppendQuoted on a table of inputs and expected quoted forms, and checks that it appends to
 * existing text. Also tests IsPrint on sampled code points, and checks the invariants of the
 * printable-range table that IsPrint searches.
 */
#include "util/quote.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

using namespace std::string_view_literals;

// Quotes into a fresh string so each case compares the whole output, quotes included.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Cases run from plain ASCII, through escape letters and \x controls, to printable and
// non-printable non-ASCII and each kind of invalid UTF-8. An escape of U+10000 or above uses \U
// with eight digits, as in \U000f0000.
TEST(AppendQuotedTest, Escapes) {
  static const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {""sv, R"("")"},
      {"plain-text_1.0/@^+"sv, R"("plain-text_1.0/@^+")"},
      {"conn_tally version: 1.0.0\n"sv, R"("conn_tally version: 1.0.0\n")"},
      {R"(say "hi" \o/)"sv, R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b[0m\x1f\x7f"sv, R"("\x00\x01\x1b[0m\x1f\x7f")"},
      {"'single' `back`"sv, R"("'single' `back`")"},
      // Printable non-ASCII stays as it is.
      {"配置文件加载成功 ok"sv, R"("配置文件加载成功 ok")"},
      {"caf\u00e9 \u00b5s e\u0301 \U0001f600 \ufffd"sv, "\"caf\u00e9 \u00b5s e\u0301 \U0001f600 \ufffd\""},
      // Non-printable code points: other spaces, C1 controls, format, private use, unassigned.
      {"a\u00a0b\u3000c"sv, R"("a\u00a0b\u3000c")"},
      {"\u0085\u009f"sv, R"("\u0085\u009f")"},
      {"\u00ad\u200b\u2028\u2029\ufeff"sv, R"("\u00ad\u200b\u2028\u2029\ufeff")"},
      {"\ue000\U000f0000\U0010ffff"sv, R"("\ue000\U000f0000\U0010ffff")"},
      {"\u0378\U000e0001"sv, R"("\u0378\U000e0001")"},
      // Invalid UTF-8: each offending byte alone, decoding resumed at the next byte.
      {"\xff\xfe"sv, R"("\xff\xfe")"},
      {"\x80z"sv, R"("\x80z")"},
      {"\xc0\x80\xc1\xbf"sv, R"("\xc0\x80\xc1\xbf")"},              // overlong two-byte
      {"\xe0\x80\x80\xe0\x9f\xbf"sv, R"("\xe0\x80\x80\xe0\x9f\xbf")"},  // overlong three-byte
      {"\xf0\x80\x80\x80\xf0\x8f\xbf\xbf"sv, R"("\xf0\x80\x80\x80\xf0\x8f\xbf\xbf")"},
      {"\xed\xa0\x80\xed\xbf\xbf"sv, R"("\xed\xa0\x80\xed\xbf\xbf")"},  // surrogates
      {"\xf4\x90\x80\x80\xf5\x80\x80\x80"sv, R"("\xf4\x90\x80\x80\xf5\x80\x80\x80")"},  // > U+10FFFF
      {"\xe4\xb8"sv, R"("\xe4\xb8")"},                                  // truncated at the end
      {"\xe4\xb8z\xf0\x9f\x98"sv, R"("\xe4\xb8z\xf0\x9f\x98")"},
      {"\xe4\xe4\xb8\xad"sv, "\"\\xe4\u4e2d\""},  // a bad lead byte, then a valid character
      {"\xe4\xb8\xe4\xb8\xad\""sv, "\"\\xe4\\xb8\u4e2d\\\"\""},
      // The largest valid forms of each length are decoded.
      {"\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbf"sv, "\"\u07ff\ufffd\\U0010ffff\""},
  };
  // The input is printed with its bytes escaped, so a failing case with control bytes still shows
  // readably.
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

// Each call appends a full quoted form, so an empty input still adds two quote marks.
TEST(AppendQuotedTest, AppendsToExistingText) {
  std::string out = "level=info msg=";
  AppendQuoted(out, "a b");
  AppendQuoted(out, "");
  EXPECT_EQ(out, R"(level=info msg="a b""")");
}

// ASCII answers come from the range check inside IsPrint. All other samples go through the table
// search, including 0x10FFFF, 0x110000 and 0xFFFFFFFF at and past the last range.
TEST(IsPrintTest, Categories) {
  static const struct {
    char32_t c;
    bool want;
  } cases[] = {
      {U' ', true},      {U'~', true},       {U'a', true},       {U'\0', false},     {U'\t', false},
      {0x7F, false},     {0x80, false},      {0x9F, false},      {0xA0, false},      {0xA1, true},
      {0xAD, false},     {0x0300, true},     {0x0378, false},    {0x0660, true},     {0x1680, false},
      {0x2000, false},   {0x200B, false},    {0x2028, false},    {0x2029, false},    {0x202F, false},
      {0x20AC, true},    {0x3000, false},    {0x4E2D, true},     {0xD800, false},    {0xDFFF, false},
      {0xE000, false},   {0xF8FF, false},    {0xFEFF, false},    {0xFFFD, true},     {0xFFFE, false},
      {0x1F600, true},   {0x1FAE0, true},    {0x20000, true},    {0xE0001, false},   {0xE0100, true},
      {0xF0000, false},  {0x10FFFF, false},  {0x110000, false},  {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.c), c.want) << std::hex << "U+" << static_cast<unsigned>(c.c);
  }
}

// IsPrint finds the first range ending at or after c by a binary search, which is only right when
// the table is sorted and disjoint.
TEST(IsPrintTest, TableIsSortedDisjointAndMerged) {
  const auto ranges = internal::PrintRanges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().first, U' ');
  EXPECT_LE(ranges.back().last, char32_t{0x10FFFF});
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].first, ranges[i].last) << i;
    if (i > 0) {
      // Requiring first above the previous last plus one rules out adjacent ranges; for example,
      // [0x20,0x7e] followed by [0x7f,0x9f] would fail, because 0x7f is not above 0x7f.
      EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1) << i;  // a gap between ranges
    }
  }
}

}  // namespace
}  // namespace conntally::util
