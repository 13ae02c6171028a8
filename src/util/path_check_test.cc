/*
 * Checks PathErrno and CheckPath together on usable paths and on paths with a NUL byte at the
 * start, middle or end.
 */
#include "util/path_check.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

using namespace std::string_literals;

TEST(PathCheck, ANulByteAnywhereNamesNoFile) {
  static const struct {
    std::string path;
    bool usable;
  } cases[] = {
      {"/var/log/conn-tally.log", true},
      {"", true},  // the system's own error (no such file) is the caller's to meet
      {"relative/x\xff\xfe.log", true},
      {"/var/log/nul\0.log"s, false},
      {"\0"s, false},
      {"/var/log/\0"s, false},
      {"\0/etc/passwd"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathErrno(c.path), c.usable ? 0 : EINVAL) << testing::PrintToString(c.path);
    const Status st = CheckPath("open", c.path);
    if (c.usable) {
      EXPECT_TRUE(st.has_value()) << testing::PrintToString(c.path);
    } else {
      ASSERT_FALSE(st.has_value());
      // The expected text holds the path with its NUL byte, since the message formats the whole
      // view, and the reason is the system's text for EINVAL.
      EXPECT_EQ(st.error().Text(), "open " + c.path + ": Invalid argument");
    }
  }
}

}  // namespace
}  // namespace conntally::util
