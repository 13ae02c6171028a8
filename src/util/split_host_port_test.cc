/*
 * Table-driven checks of SplitHostPort: one table of addresses that split into an expected host
 * and port, another of addresses refused with their exact error text. The port is compared as a
 * signed 64-bit value, so the accepting table covers signs, leading zeros, bracketed hosts and
 * both int64 ends.
 */
#include "util/split_host_port.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

TEST(SplitHostPort, Splits) {
  static const struct {
    std::string_view text;
    std::string_view host;
    std::int64_t port;
  } cases[] = {
      {"0.0.0.0:9669", "0.0.0.0", 9669},
      {":8080", "", 8080},
      {"[::1]:9669", "::1", 9669},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"[]:1", "", 1},
      {"0.0.0.0:99999", "0.0.0.0", 99999},  // no range check
      {"h:-1", "h", -1},
      {"h:+7", "h", 7},
      {"h:007", "h", 7},
      {"h:9223372036854775807", "h", 9223372036854775807},
      {"h:-9223372036854775808", "h", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.text);
    // got.error() is streamed only when the assertion fails, which is exactly when got holds an
    // error.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

// "[::1]x:80" reports a missing port because ']' is not followed by a colon.
// "99999999999999999999x" overflows before the 'x', yet the parser keeps scanning, so invalid
// syntax is reported instead of out of range.
TEST(SplitHostPort, RefusesWithTheSplitterOrIntegerReaderMessage) {
  static const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"0.0.0.0", "解析地址失败: address 0.0.0.0: missing port in address"},
      {"::1:80", "解析地址失败: address ::1:80: too many colons in address"},
      {"[::1", "解析地址失败: address [::1: missing ']' in address"},
      {"[::1]", "解析地址失败: address [::1]: missing port in address"},
      {"[::1]x:80", "解析地址失败: address [::1]x:80: missing port in address"},
      {"[::1]::80", "解析地址失败: address [::1]::80: too many colons in address"},
      {"a[b:80", "解析地址失败: address a[b:80: unexpected '[' in address"},
      {"[a]:[80", "解析地址失败: address [a]:[80: unexpected '[' in address"},
      {"a]b:80", "解析地址失败: address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "解析地址失败: address [a]:8]0: unexpected ']' in address"},
      {"host:", "解析端口失败: parsing \"\": invalid syntax"},
      {"host:http", "解析端口失败: parsing \"http\": invalid syntax"},  // no service names
      {"host:-", "解析端口失败: parsing \"-\": invalid syntax"},
      {"host: 80", "解析端口失败: parsing \" 80\": invalid syntax"},
      {"host:0x50", "解析端口失败: parsing \"0x50\": invalid syntax"},
      {"host:9223372036854775808", "解析端口失败: parsing \"9223372036854775808\": value out of range"},
      {"host:-9223372036854775809", "解析端口失败: parsing \"-9223372036854775809\": value out of range"},
      {"host:99999999999999999999x", "解析端口失败: parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.text);
    // ASSERT_FALSE ends the test before error() could be read from a result that succeeded.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace conntally::util
