// The rate-limit middleware: admits a request when it can take a token from the limiter,
// and otherwise refuses it with status 429, "Content-Type: text/html" and the body
// "rate limited".
//
// The middleware shares ownership of its limiter; it is safe to call from any number of
// threads at once, as the limiter is.
#pragma once

#include <memory>

#include "server/request.h"
#include "util/rate_limiter.h"

namespace conntally::server {

// A middleware bound to `limiter`. Without a limiter (null, as after a failed
// construction) it lets every request pass.
HandlerFunc Ratelimit(std::shared_ptr<util::RateLimiter> limiter);

}  // namespace conntally::server
