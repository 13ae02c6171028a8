/*
 * Checks the health reply's status, header and exact body bytes, and that markup and control
 * characters in the service name come out escaped.
 */
#include "server/healthz.h"

#include <gtest/gtest.h>

namespace conntally::server {
namespace {

TEST(HealthzTest, Reply) {
  const http::Response r = HealthzReply("conn_tally");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (std::vector<http::HeaderField>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"conn_tally is running normally.\"}\n");
}

TEST(HealthzTest, NameIsEncodedHtmlSafe) {
  EXPECT_EQ(HealthzReply("<a&b> \"q\"\n\u2028").body,
            R"({"status":"ok","message":"\u003ca\u0026b\u003e \"q\"\n\u2028 is running normally."})"
            "\n");
  // Empty fields still produce both members, each as an empty JSON string.
  EXPECT_EQ(EncodeHealthz({.Status = "", .Message = ""}), "{\"status\":\"\",\"message\":\"\"}\n");
}

}  // namespace
}  // namespace conntally::server
