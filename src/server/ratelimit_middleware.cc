/*
 * Builds a middleware that spends one limiter token per request.
 */
#include "server/ratelimit_middleware.h"

#include <utility>

namespace conntally::server {

HandlerFunc Ratelimit(std::shared_ptr<util::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& request) {
    if (!limiter) return;
    // A failed Get becomes the request's Error, whose text Fail sends as the body.
    if (auto st = limiter->Get(); !st) {
      request.Error = st.error();
      request.Fail(429);
    }
  };
}

}  // namespace conntally::server
