#include "util/rate_limiter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

using namespace std::chrono_literals;

// Ticks only when the test says so. Tick returns once the limiter has handled the tick
// and waits for the next one, so the test sees the refill's effect at once.
class ManualTicker : public Ticker {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    int pending = 0;
    bool waiting = false;
  };

  explicit ManualTicker(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(s_->mu);
    s_->waiting = true;
    s_->cv.notify_all();
    const bool ticked = s_->cv.wait(lock, stop, [this] { return s_->pending > 0; });
    s_->waiting = false;
    if (!ticked) return false;
    --s_->pending;
    return true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class ManualLimiter {
 public:
  explicit ManualLimiter(std::int64_t size) : shared_(std::make_shared<ManualTicker::Shared>()) {
    auto made = NewRateLimiter(1s, size, std::make_unique<ManualTicker>(shared_));
    EXPECT_TRUE(made.has_value());
    if (made) limiter_ = std::move(*made);
  }

  RateLimiter& operator*() { return *limiter_; }
  RateLimiter* operator->() { return limiter_.get(); }

  // One tick, handled before it returns. Fails the test if the refill does not take it.
  void Tick() {
    std::unique_lock lock(shared_->mu);
    ++shared_->pending;
    shared_->cv.notify_all();
    ASSERT_TRUE(shared_->cv.wait_for(lock, 5s, [this] { return shared_->pending == 0 && shared_->waiting; }))
        << "the refill task did not take the tick";
  }

 private:
  std::shared_ptr<ManualTicker::Shared> shared_;
  std::unique_ptr<RateLimiter> limiter_;
};

bool Admitted(RateLimiter& limiter) {
  const Status st = limiter.Get();
  if (!st) {
    EXPECT_EQ(st.error().Text(), "rate limited");
  }
  return st.has_value();
}

TEST(NewRateLimiterTest, RefusesNonPositiveArguments) {
  static const struct {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    const char* want;
  } cases[] = {
      {0ns, 0, "limit must be greater than zero"},  // the size is checked first
      {1s, -1, "limit must be greater than zero"},
      {0ns, 1, "invalid limit"},
      {-1ns, 100, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto made = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(made.has_value()) << c.interval.count() << "ns, size " << c.size;
    EXPECT_EQ(made.error().Text(), c.want) << c.interval.count() << "ns, size " << c.size;
  }
}

TEST(RateLimiterTest, BurstOfSizeThenOneTokenPerTick) {
  ManualLimiter limiter(3);
  EXPECT_TRUE(Admitted(*limiter));
  EXPECT_TRUE(Admitted(*limiter));
  EXPECT_TRUE(Admitted(*limiter));
  EXPECT_FALSE(Admitted(*limiter));
  EXPECT_FALSE(Admitted(*limiter));

  limiter.Tick();
  EXPECT_TRUE(Admitted(*limiter));
  EXPECT_FALSE(Admitted(*limiter));
}

TEST(RateLimiterTest, IdleLimiterHoldsNoMoreThanItsSize) {
  ManualLimiter limiter(3);
  ASSERT_TRUE(Admitted(*limiter));
  for (int i = 0; i < 50; ++i) limiter.Tick();
  EXPECT_EQ(limiter->Available(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Admitted(*limiter)) << i;
  EXPECT_FALSE(Admitted(*limiter));
}

TEST(RateLimiterTest, ConcurrentTakesAndRefillsLoseNoToken) {
  // The bucket holds enough that no take is refused and no tick finds it full, so the
  // counts must come out exact.
  constexpr int kSize = 1000, kTakenBefore = 500, kThreads = 4, kCallsPerThread = 100, kTicks = 50;
  ManualLimiter limiter(kSize);
  for (int i = 0; i < kTakenBefore; ++i) ASSERT_TRUE(Admitted(*limiter));
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> takers;
    for (int t = 0; t < kThreads; ++t) {
      takers.emplace_back([&] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          if (limiter->Get()) admitted.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (int i = 0; i < kTicks; ++i) limiter.Tick();
  }
  EXPECT_EQ(admitted.load(), kThreads * kCallsPerThread);
  EXPECT_EQ(limiter->Available(), kSize - kTakenBefore - kThreads * kCallsPerThread + kTicks);
}

TEST(RateLimiterTest, SteadyTickerRefillsAndStopEndsTheTask) {
  auto made = NewRateLimiter(1ms, 1);
  ASSERT_TRUE(made.has_value());
  RateLimiter& limiter = **made;
  ASSERT_TRUE(Admitted(limiter));
  bool refilled = false;
  for (int i = 0; i < 2000 && !refilled; ++i) {  // at most about two seconds
    std::this_thread::sleep_for(1ms);
    refilled = limiter.Available() == 1;
  }
  EXPECT_TRUE(refilled);

  // A stop interrupts a long wait for the next tick.
  auto slow = NewRateLimiter(1h, 2);
  ASSERT_TRUE(slow.has_value());
  const auto start = std::chrono::steady_clock::now();
  (*slow)->Stop();
  (*slow)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Admitted(**slow));
  EXPECT_TRUE(Admitted(**slow));
  EXPECT_FALSE(Admitted(**slow));
}

}  // namespace
}  // namespace conntally::util
