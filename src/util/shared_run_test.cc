#include "util/shared_run.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

using namespace std::chrono_literals;

// Waits, for at most five seconds, until the run has `n` callers waiting.
bool AwaitWaiting(const SharedRun<int>& shared, int n) {
  for (int i = 0; i < 5000 && shared.Waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  return shared.Waiting() == n;
}

// One after another, every call makes a run of its own.
TEST(SharedRunTest, CallsOneAfterAnotherEachRun) {
  SharedRun<int> shared;
  int runs = 0;
  for (int i = 1; i <= 3; ++i) {
    auto result = shared.Get([&] { return ++runs; });
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, i);
  }
}

// Callers that come while a run works share the next run, which begins after all of them
// came; the caller of the run at work keeps its own result.
TEST(SharedRunTest, CallersDuringARunShareTheNextOne) {
  SharedRun<int> shared;
  std::atomic<int> runs{0};
  std::atomic<bool> first_running{false};
  std::vector<int> got(4, 0);
  std::thread first([&] {
    got[0] = *shared.Get([&] {
      first_running = true;
      // Ends only once the three later callers wait.
      EXPECT_TRUE(AwaitWaiting(shared, 3));
      return ++runs;
    });
  });
  for (int i = 0; i < 5000 && !first_running; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(first_running);
  std::vector<std::thread> later;
  for (int i = 1; i <= 3; ++i) {
    later.emplace_back([&, i] { got[i] = *shared.Get([&] { return ++runs; }); });
  }
  first.join();
  for (auto& t : later) t.join();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 2, 2}));
  EXPECT_EQ(shared.Waiting(), 0);
}

// Nothing keeps a result once its callers let go of it: neither a run of one caller nor
// one shared by several waits in the SharedRun for the next run (a scrape's counts would
// otherwise stay resident between scrapes).
TEST(SharedRunTest, KeepsNoResultItsCallersLetGo) {
  SharedRun<int> shared;
  std::weak_ptr<const int> alone = shared.Get([] { return 1; });
  EXPECT_TRUE(alone.expired());

  std::atomic<bool> first_running{false};
  std::vector<std::weak_ptr<const int>> results(3);
  std::thread first([&] {
    results[0] = shared.Get([&] {
      first_running = true;
      EXPECT_TRUE(AwaitWaiting(shared, 2));
      return 2;
    });
  });
  for (int i = 0; i < 5000 && !first_running; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(first_running);
  std::vector<std::thread> later;
  for (std::size_t i = 1; i <= 2; ++i) {
    later.emplace_back([&, i] {
      std::shared_ptr<const int> result = shared.Get([] { return 3; });
      EXPECT_EQ(*result, 3);
      results[i] = result;
    });
  }
  first.join();
  for (auto& t : later) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i].expired()) << "caller " << i;
}

// A run that throws: its maker gets the exception, those sharing it no result, and the
// next call runs afresh.
TEST(SharedRunTest, ThrowingRunGivesNoResult) {
  SharedRun<int> shared;
  std::atomic<bool> first_running{false};
  std::atomic<bool> release{false};
  std::thread first([&] {
    shared.Get([&] {
      first_running = true;
      for (int i = 0; i < 5000 && !release; ++i) std::this_thread::sleep_for(1ms);
      return 0;
    });
  });
  for (int i = 0; i < 5000 && !first_running; ++i) std::this_thread::sleep_for(1ms);
  bool maker_threw = false;
  std::shared_ptr<const int> shared_result = std::make_shared<const int>(-1);
  std::thread maker([&] {
    try {
      shared.Get([]() -> int { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error&) {
      maker_threw = true;
    }
  });
  ASSERT_TRUE(AwaitWaiting(shared, 1));
  std::thread sharer([&] { shared_result = shared.Get([] { return 7; }); });
  ASSERT_TRUE(AwaitWaiting(shared, 2));
  release = true;
  first.join();
  maker.join();
  sharer.join();
  EXPECT_TRUE(maker_threw);
  EXPECT_EQ(shared_result, nullptr);
  auto after = shared.Get([] { return 9; });
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(*after, 9);
}

}  // namespace
}  // namespace conntally::util
