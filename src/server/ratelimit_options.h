// The rate limiter's command-line options: `use_ratelimit` (whether the HTTP set-up
// builds the limiter and adds its middleware; no declared default, so false unless
// given), `rate_limit_interval` (the refill interval, default 1s) and `rate_limit_size`
// (the capacity, default 100).
//
// The values are process-wide and owned here, zero until the option set is parsed,
// written once by that parse and read afterwards on the start-up path only.
#pragma once

#include <chrono>
#include <cstdint>

#include "flags/flag_set.h"

namespace conntally::server {

// Declares `rate_limit_interval`, `rate_limit_size` and `use_ratelimit`, in that order.
void DeclareRateLimitOptions(flags::FlagSet& set);

std::chrono::nanoseconds RateLimitIntervalOption();  // `rate_limit_interval`
std::int64_t RateLimitSizeOption();                  // `rate_limit_size`
bool UseRateLimitOption();                           // `use_ratelimit`

}  // namespace conntally::server
