/*
 * Drives the rate-limit middleware directly with hand-built Request records, checking which
 * requests pass and the exact refusal reply.
 */
#include "server/ratelimit_middleware.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/test_requests.h"

namespace conntally::server {
namespace {

using test_support::GetRequest;

using namespace std::chrono_literals;

TEST(RatelimitTest, PassesWhileTokensLastThenRefusesWith429) {
  auto limiter = util::NewRateLimiter(1h, 2);  // no refill within the test
  ASSERT_TRUE(limiter.has_value());
  const HandlerFunc middleware = Ratelimit(std::move(*limiter));
  const http::Request http_request = GetRequest("/");

  // A capacity of 2 admits exactly two requests. Each leaves no Error, no written reply and no
  // header fields behind.
  for (int i = 0; i < 2; ++i) {
    Request pass;
    pass.HttpRequest = &http_request;
    middleware(pass);
    EXPECT_FALSE(pass.Error.has_value()) << i;
    EXPECT_FALSE(pass.ResponseWriter.Written()) << i;
    EXPECT_TRUE(pass.ResponseWriter.Reply().headers.empty()) << i;
  }

  // The third Get finds no token left. The refusal carries the limiter's error text both as Error
  // and, through Fail, as the body.
  Request refused;
  refused.HttpRequest = &http_request;
  middleware(refused);
  ASSERT_TRUE(refused.Error.has_value());
  EXPECT_EQ(refused.Error->Text(), "rate limited");
  const http::Response& reply = refused.ResponseWriter.Reply();
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.headers, (std::vector<http::HeaderField>{{"Content-Type", "text/html"}}));
  EXPECT_EQ(reply.body, "rate limited");
}

// A null limiter makes the middleware a no-op, however often it runs.
TEST(RatelimitTest, WithoutALimiterEveryRequestPasses) {
  const HandlerFunc middleware = Ratelimit(nullptr);
  const http::Request http_request = GetRequest("/");
  for (int i = 0; i < 3; ++i) {
    Request r;
    r.HttpRequest = &http_request;
    middleware(r);
    EXPECT_FALSE(r.Error.has_value());
    EXPECT_FALSE(r.ResponseWriter.Written());
  }
}

}  // namespace
}  // namespace conntally::server
