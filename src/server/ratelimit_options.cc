/*
 * Registers three rate-limit flags bound to file-local variables and exposes their parsed values
 * through plain getters.
 */
#include "server/ratelimit_options.h"

namespace conntally::server {
namespace {

// These are namespace-scope variables whose addresses the declarations below hand to the flag set.
// They live for the whole program.
std::chrono::nanoseconds interval{0};
std::int64_t size = 0;
bool use_ratelimit = false;

}  // namespace

void DeclareRateLimitOptions(flags::FlagSet& set) {
  set.Declare("rate_limit_interval", "rate limit interval").Default("1s").Duration(&interval);
  set.Declare("rate_limit_size", "rate limit size").Default("100").Integer(&size);
  set.Declare("use_ratelimit", "use rate limit").Boolean(&use_ratelimit);
}

std::chrono::nanoseconds RateLimitIntervalOption() { return interval; }
std::int64_t RateLimitSizeOption() { return size; }
bool UseRateLimitOption() { return use_ratelimit; }

}  // namespace conntally::server
