#include "sockets/netns_cache.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/test_fake_proc.h"

namespace conntally::sockets {
namespace {

using util::FakeProc;

std::vector<std::uint64_t> Inodes(const std::vector<NetNamespace>& namespaces) {
  std::vector<std::uint64_t> out;
  for (const NetNamespace& ns : namespaces) out.push_back(ns.inode);
  return out;
}

TEST(NetNamespaceCacheTest, ReadsTheProcessListOnlyWhenSomethingChanged) {
  FakeProc proc;
  proc.Start("10", 100);
  proc.Start("11", 100);
  proc.Start("20", 200);
  NetNamespaceCache cache(proc.Root());
  using In = std::vector<std::uint64_t>;

  // The first use reads the list and finds everything.
  NetNamespaceCache::Refreshed r = cache.Refresh(In{});
  EXPECT_TRUE(r.full_read);
  EXPECT_EQ(Inodes(r.namespaces), (In{100, 200}));
  EXPECT_EQ(Inodes(r.found), (In{100, 200}));
  EXPECT_EQ(r.namespaces[0].pid, 10u);

  // Settled: the known processes are checked, the list is not read.
  r = cache.Refresh(In{100, 200, 100});
  EXPECT_FALSE(r.full_read);
  EXPECT_EQ(Inodes(r.namespaces), (In{100, 200}));
  EXPECT_TRUE(r.found.empty());

  // A namespace's process exits: read again, the namespace kept through its other one.
  proc.Exit("10");
  r = cache.Refresh(In{});
  EXPECT_TRUE(r.full_read);
  EXPECT_EQ(Inodes(r.namespaces), (In{100, 200}));
  EXPECT_EQ(r.namespaces[0].pid, 11u);
  EXPECT_TRUE(r.found.empty());

  // The counts name a namespace not known: read again, and it is found.
  proc.Start("30", 300);
  r = cache.Refresh(In{300});
  EXPECT_TRUE(r.full_read);
  EXPECT_EQ(Inodes(r.found), (In{300}));

  // One no process shows is asked for once, and again only after it left the counts.
  r = cache.Refresh(In{400});
  EXPECT_TRUE(r.full_read);
  EXPECT_TRUE(r.found.empty());
  EXPECT_FALSE(cache.Refresh(In{400}).full_read);
  EXPECT_FALSE(cache.Refresh(In{}).full_read);
  EXPECT_TRUE(cache.Refresh(In{400}).full_read);

  // A namespace whose last process exits is gone.
  proc.Exit("20");
  r = cache.Refresh(In{});
  EXPECT_TRUE(r.full_read);
  EXPECT_EQ(Inodes(r.namespaces), (In{100, 300}));
}

TEST(NetNamespaceCacheTest, TheLeftOutAreKnownAndFoundWhenServedAtLast) {
  FakeProc proc;
  proc.Start("10", 100);
  proc.Start("20", 200);
  proc.Start("30", 300);
  NetNamespaceCache cache(proc.Root());
  using In = std::vector<std::uint64_t>;
  const NamespacePolicy two{.user_owned = false, .max_namespaces = 2};
  const auto left_out = [](const NetNamespaceCache::Refreshed& r) {
    In out;
    for (const NetNamespace& ns : r.namespaces) {
      if (ns.left_out != LeftOut::kNone) out.push_back(ns.inode);
    }
    return out;
  };

  NetNamespaceCache::Refreshed r = cache.Refresh(In{}, two);
  EXPECT_EQ(Inodes(r.namespaces), (In{100, 200, 300}));
  EXPECT_EQ(left_out(r), (In{200, 300}));  // the own one (none here) keeps a place
  EXPECT_EQ(Inodes(r.found), (In{100}));
  EXPECT_EQ(r.over_limit, 2u);
  // Counts of a namespace left out cause no read of the list.
  EXPECT_FALSE(cache.Refresh(In{300}, two).full_read);
  // Another policy reads it again; what it serves now is found.
  r = cache.Refresh(In{}, {.user_owned = false, .max_namespaces = 3});
  EXPECT_TRUE(r.full_read);
  EXPECT_EQ(left_out(r), (In{300}));
  EXPECT_EQ(Inodes(r.found), (In{200}));
  EXPECT_EQ(r.over_limit, 1u);
  // A served namespace gone: the next one in line is served, and found.
  proc.Exit("10");
  r = cache.Refresh(In{}, {.user_owned = false, .max_namespaces = 3});
  EXPECT_TRUE(left_out(r).empty());
  EXPECT_EQ(Inodes(r.found), (In{300}));
  EXPECT_EQ(r.over_limit, 0u);
}

}  // namespace
}  // namespace conntally::sockets
