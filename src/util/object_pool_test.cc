#include "util/object_pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

struct Buffer {
  explicit Buffer(std::atomic<int>* alive) : alive(alive) { ++*alive; }
  ~Buffer() { --*alive; }
  std::atomic<int>* alive;
  int uses = 0;
};

// An object given back is the next one taken, as its last user left it; beyond `keep`
// idle objects, those given back are freed.
TEST(ObjectPoolTest, ReusesUpToKeepIdleObjects) {
  std::atomic<int> alive{0};
  {
    ObjectPool<Buffer> pool(2, [&] { return std::make_unique<Buffer>(&alive); });
    Buffer* first = nullptr;
    {
      auto lease = pool.Take();
      first = lease.get();
      lease->uses = 1;
    }
    EXPECT_EQ(pool.Idle(), 1u);
    {
      auto lease = pool.Take();
      EXPECT_EQ(lease.get(), first);
      EXPECT_EQ(lease->uses, 1);
    }
    {
      // Three at once: two are kept afterwards, the third is freed.
      auto a = pool.Take(), b = pool.Take(), c = pool.Take();
      EXPECT_EQ(alive, 3);
    }
    EXPECT_EQ(pool.Idle(), 2u);
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);
}

// Threads taking and giving back at once never share an object.
TEST(ObjectPoolTest, OneUserAtATime) {
  std::atomic<int> alive{0};
  ObjectPool<Buffer> pool(2, [&] { return std::make_unique<Buffer>(&alive); });
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto lease = pool.Take();
        if (++lease->uses != 1) ++shared;
        --lease->uses;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 0);
  EXPECT_LE(pool.Idle(), 2u);
}

}  // namespace
}  // namespace conntally::util
