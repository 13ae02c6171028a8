#include "http/request_memory.h"

#include <gtest/gtest.h>

namespace conntally::http {
namespace {

TEST(RequestMemory, LargeGrowthLeavesTheReserveToSmallHolders) {
  RequestMemory memory(/*total=*/100, /*small=*/10, /*reserve=*/30);
  MemoryLease large(memory), small_a(memory), small_b(memory);
  EXPECT_TRUE(large.Resize(60));
  EXPECT_FALSE(large.Resize(71));  // past total - reserve
  EXPECT_EQ(large.held(), 60u);
  EXPECT_TRUE(large.Resize(70));
  EXPECT_TRUE(small_a.Resize(10));  // small holders may use the reserve
  EXPECT_TRUE(small_b.Resize(10));
  EXPECT_FALSE(small_b.Resize(11));  // ...but not to grow large
  EXPECT_EQ(memory.used(), 90u);
  MemoryLease small_c(memory);
  EXPECT_TRUE(small_c.Resize(10));
  MemoryLease small_d(memory);
  EXPECT_FALSE(small_d.Resize(1));  // the total is taken
  EXPECT_EQ(small_d.held(), 0u);
  EXPECT_TRUE(large.Resize(20));  // shrinking gives back
  EXPECT_TRUE(small_d.Resize(10));
  small_d.ForceResize(500);  // bytes already spent are counted whatever the bound
  EXPECT_EQ(memory.used(), 550u);
}

TEST(RequestMemory, LeasesGiveBackWhenDestroyed) {
  RequestMemory memory(100, 10, 30);
  {
    MemoryLease lease(memory);
    ASSERT_TRUE(lease.Resize(50));
    lease.ForceResize(80);
    EXPECT_EQ(memory.used(), 80u);
  }
  EXPECT_EQ(memory.used(), 0u);
}

}  // namespace
}  // namespace conntally::http
