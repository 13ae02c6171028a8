#include "util/companion.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Each thread has one companion of its own, kept between jobs, running the jobs on another
// thread named after it; RunBoth returns only when both halves have.
TEST(CompanionTest, OnePerThreadRunsBesideIt) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      pthread_setname_np(pthread_self(), ("worker" + std::to_string(t)).c_str());
      Companion* companion = Companion::ForThisThread();
      if (companion == nullptr || Companion::ForThisThread() != companion) return failures.fetch_add(1), void();
      for (int round = 0; round < 50; ++round) {
        std::thread::id beside_id;
        std::string beside_name;
        int here = 0;
        Companion::RunBoth([&] { here = round; },
                           [&] {
                             beside_id = std::this_thread::get_id();
                             beside_name = ThreadName();
                           });
        if (here != round || beside_id == std::this_thread::get_id() ||
            beside_name != "worker" + std::to_string(t) + "-aux") {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();  // each companion ends with its thread
  EXPECT_EQ(failures.load(), 0);
}

TEST(CompanionTest, StartAndWait) {
  Companion* companion = Companion::ForThisThread();
  ASSERT_NE(companion, nullptr);
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; ++i) {
    companion->Start([&] { runs.fetch_add(1); });
    companion->Wait();
    EXPECT_EQ(runs.load(), i + 1);
  }
}

}  // namespace
}  // namespace conntally::util
