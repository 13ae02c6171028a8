/*
 * A token bucket: tokens start at capacity, and Get takes one without waiting or fails with "rate
 * limited". A background thread adds one token per ticker tick, up to capacity. The default ticker
 * waits on a steady clock and wakes early only on a stop request. Stop, also run by the
 * destructor, stops and joins that thread.
 */
#include "util/rate_limiter.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace conntally::util {
namespace {

class SteadyTicker : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(std::stop_token stop) override {
    {
      std::unique_lock lock(mu_);
      // Nothing notifies but a stop request, so this returns at the deadline or on stop.
      cv_.wait_until(lock, stop, next_, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    next_ += period_;
    // With a 1s period, a wake at 12.5s when next_ was 10s moves next_ to 11s. That is still past,
    // so next_ becomes 13.5s.
    if (next_ <= now) next_ = now + period_;  // fell behind: drop the missed ticks
    return true;
  }

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) { return std::make_unique<SteadyTicker>(period); }

RateLimiter::RateLimiter(std::int64_t capacity, std::chrono::nanoseconds limit, std::unique_ptr<Ticker> ticker)
    : tokens_(capacity), capacity_(capacity), limit_(limit), ticker_(std::move(ticker)) {
  // The thread is started in the body, after every member is set, because it reads ticker_ and
  // tokens_ at once.
  refill_ = std::jthread([this](std::stop_token stop) { startRefreshTokens(std::move(stop)); });
}

RateLimiter::~RateLimiter() { Stop(); }

Status RateLimiter::Get() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    // On failure n is reloaded with the current count, so the loop ends at zero tokens instead of
    // going negative.
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return {};
  }
  return Fail("rate limited");
}

void RateLimiter::Stop() {
  // A joined thread is not joinable, so a second Stop, such as the destructor's after an explicit
  // one, returns here.
  if (!refill_.joinable()) return;
  refill_.request_stop();
  refill_.join();
}

void RateLimiter::startRefreshTokens(std::stop_token stop) {
  while (ticker_->Wait(stop)) offer();
}

void RateLimiter::offer() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

Result<std::unique_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size) {
  return NewRateLimiter(interval, size, nullptr);
}

Result<std::unique_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size,
                                                    std::unique_ptr<Ticker> ticker) {
  if (size <= 0) return Fail("limit must be greater than zero");
  if (interval <= std::chrono::nanoseconds::zero()) return Fail("invalid limit");
  if (!ticker) ticker = NewTicker(interval);
  return std::unique_ptr<RateLimiter>(new RateLimiter(size, interval, std::move(ticker)));
}

}  // namespace conntally::util
