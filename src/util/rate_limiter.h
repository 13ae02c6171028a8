// RateLimiter: a token bucket. It starts full with `size` tokens; each call of Get takes
// one token or is refused at once; a background task puts one token back every interval,
// dropping it when the bucket is already full. So it admits a burst of `size` and then
// one request per interval, and never holds more than `size` tokens.
//
// NewRateLimiter returns the limiter with its refill task running; the caller owns it,
// and Stop (or the destructor) ends the task; Stop is the owner's call, made from one
// thread. Get may be called from any number of threads at once, concurrently with the
// refill: the count is one atomic, and neither a take nor a refill ever waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "util/error.h"

namespace conntally::util {

// A source of periodic ticks, waited on by one task.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick. Returns false, without waiting further, once a stop has been
  // requested through `stop`.
  virtual bool Wait(std::stop_token stop) = 0;
};

// Ticks every `period` on the steady clock, at a fixed rate (the wait for one tick does
// not delay the next). Ticks that a slow waiter misses are dropped, not queued.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

class RateLimiter {
 public:
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token: success, or the error "rate limited" when the bucket is empty.
  Status Get();

  // Ends the refill task and waits for it; the tokens left can still be taken. Later
  // calls do nothing.
  void Stop();

  std::chrono::nanoseconds Limit() const { return limit_; }
  std::int64_t Capacity() const { return capacity_; }
  std::int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::unique_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds, std::int64_t,
                                                             std::unique_ptr<Ticker>);

  RateLimiter(std::int64_t capacity, std::chrono::nanoseconds limit, std::unique_ptr<Ticker> ticker);

  // The refill loop: one token offered per tick, until stopped.
  void startRefreshTokens(std::stop_token stop);
  // Adds a token unless the bucket is full.
  void offer();

  std::atomic<std::int64_t> tokens_;
  const std::int64_t capacity_;
  const std::chrono::nanoseconds limit_;
  std::unique_ptr<Ticker> ticker_;
  std::jthread refill_;  // last: it runs over the members above
};

// A full limiter of `size` tokens that refills one every `interval`. Errors: "limit must
// be greater than zero" when size is not positive (checked first), "invalid limit" when
// interval is not positive.
Result<std::unique_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size);

// The same, with the ticks taken from `ticker` instead of a steady-clock ticker of
// period `interval` (which must still be positive); a null `ticker` means the latter.
Result<std::unique_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size,
                                                    std::unique_ptr<Ticker> ticker);

}  // namespace conntally::util
