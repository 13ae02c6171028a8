#include "util/json.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

using namespace std::string_view_literals;

std::string Json(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(AppendJsonStringTest, Escapes) {
  static const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {""sv, R"("")"},
      {"conn_tally is running normally."sv, R"("conn_tally is running normally.")"},
      {R"(say "hi" \o/)"sv, R"("say \"hi\" \\o/")"},
      {"\b\f\n\r\t"sv, R"("\b\f\n\r\t")"},
      {"\x00\x01\x0b\x1f\x20\x7f"sv, "\"\\u0000\\u0001\\u000b\\u001f \x7f\""},
      // HTML-safe: markup characters and the two JavaScript line terminators.
      {"<script>a && b</script>"sv, R"("\u003cscript\u003ea \u0026\u0026 b\u003c/script\u003e")"},
      {"a\u2028b\u2029c"sv, R"("a\u2028b\u2029c")"},
      // Other non-ASCII text stays as it is, including its neighbours of U+2028.
      {"配置 caf\u00e9 \u2027\u202a \U0001f600 \ufffd"sv, "\"配置 caf\u00e9 \u2027\u202a \U0001f600 \ufffd\""},
      {"'single' / `back`"sv, R"("'single' / `back`")"},
      // Invalid UTF-8: each offending byte becomes U+FFFD, decoding resumes after it.
      {"\xff\x80z"sv, R"("\ufffd\ufffdz")"},
      {"\xc0\x80"sv, R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80"sv, R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xf4\x90\x80\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe4\xb8"sv, R"("\ufffd\ufffd")"},                  // truncated at the end
      {"\xe4\xe4\xb8\xad"sv, "\"\\ufffd\u4e2d\""},          // a bad lead byte, then a valid character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.in), c.want) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(AppendJsonStringTest, AppendsToExistingText) {
  std::string out = R"({"k":)";
  AppendJsonString(out, "v");
  EXPECT_EQ(out, R"({"k":"v")");
}

}  // namespace
}  // namespace conntally::util
