#include "http/connection.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::http {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionSet::Clock;

class Named : public Connection {
 public:
  Named(ConnectionSet& set, std::string name) : set_(set), name(std::move(name)) {}
  ~Named() override { set_.Remove(this); }
  boost::asio::any_io_executor executor() override { return {}; }
  void Start() override {}
  void Stop() override {}
  void Evict() override {}
  void Cut() override {}

  ConnectionSet& set_;
  const std::string name;
};

std::vector<std::string> Names(const std::vector<std::shared_ptr<Connection>>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(static_cast<Named&>(*c).name);
  return out;
}

class ConnectionSetTest : public ::testing::Test {
 protected:
  // Adds a connection named `name` at t0 + `at` under `limit`; returns the names given up.
  std::vector<std::string> Add(const std::string& name, Clock::duration at, std::size_t limit = 0) {
    auto c = std::make_shared<Named>(set_, name);
    std::vector<std::shared_ptr<Connection>> given_up;
    EXPECT_TRUE(set_.Add(c, t0_ + at, limit, &given_up));
    held_.push_back(c);
    return Names(given_up);
  }
  Connection* Get(const std::string& name) {
    return std::find_if(held_.begin(), held_.end(), [&](const auto& c) { return c->name == name; })->get();
  }

  ConnectionSet set_;
  const Clock::time_point t0_ = Clock::now();
  std::vector<std::shared_ptr<Named>> held_;
};

TEST_F(ConnectionSetTest, AtTheLimitTheLeastRecentlyActiveMakesRoom) {
  EXPECT_TRUE(Add("a", 0s, 3).empty());
  EXPECT_TRUE(Add("b", 1s, 3).empty());
  EXPECT_TRUE(Add("c", 2s, 3).empty());
  // "a" did something after the others: "b" is now the least recently active, idle or not.
  set_.Touch(Get("a"), true, t0_ + 3s);
  EXPECT_EQ(Add("d", 4s, 3), std::vector<std::string>{"b"});
  EXPECT_EQ(Add("e", 5s, 3), std::vector<std::string>{"c"});
  EXPECT_EQ(set_.Active(), 3u);
  // Given up, but alive until it goes: Shutdown still reaches it.
  EXPECT_EQ(set_.Live().size(), 5u);
  // A lower limit gives up as many as it takes.
  EXPECT_EQ(Add("f", 6s, 2), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(set_.Active(), 2u);
  // Without a limit, nothing is given up.
  EXPECT_TRUE(Add("g", 7s).empty());
  EXPECT_EQ(set_.Active(), 3u);
  // What the set gives up once is never given up again, nor touched back.
  set_.Touch(Get("b"), true, t0_ + 8s);
  EXPECT_EQ(Names({set_.GiveUpOldest()}), std::vector<std::string>{"e"});
  EXPECT_EQ(set_.Active(), 2u);
}

TEST_F(ConnectionSetTest, OnlyConnectionsWaitingForARequestPastTheLimitAreIdle) {
  Add("handshaking", 0s);
  Add("idle-long", 0s);
  Add("busy-long", 0s);
  Add("idle-short", 0s);
  set_.Touch(Get("idle-long"), true, t0_ + 1s);
  set_.Touch(Get("busy-long"), false, t0_ + 1s);
  set_.Touch(Get("idle-short"), true, t0_ + 8s);
  // 10 s idle limit, at 12 s: idle since 1 s is past it, idle since 8 s is not; a busy
  // connection or one still in its handshake has limits of its own.
  EXPECT_EQ(Names(set_.GiveUpIdle(t0_ + 12s, 10s)), std::vector<std::string>{"idle-long"});
  EXPECT_TRUE(set_.GiveUpIdle(t0_ + 12s, 10s).empty());
  // A request begun makes it busy; done, idle again from then on.
  set_.Touch(Get("idle-short"), false, t0_ + 13s);
  EXPECT_TRUE(set_.GiveUpIdle(t0_ + 30s, 10s).empty());
  set_.Touch(Get("idle-short"), true, t0_ + 14s);
  EXPECT_TRUE(set_.GiveUpIdle(t0_ + 24s, 10s).empty());
  EXPECT_EQ(Names(set_.GiveUpIdle(t0_ + 25s, 10s)), std::vector<std::string>{"idle-short"});
}

TEST_F(ConnectionSetTest, ConnectionsLeaveAsTheyGoAndNoneJoinsAfterClose) {
  Add("a", 0s, 1);
  Add("b", 1s, 1);  // gives up "a"
  held_.erase(held_.begin());  // "a" goes, given up
  EXPECT_EQ(set_.Live().size(), 1u);
  EXPECT_FALSE(set_.WaitEmpty(Clock::now()));
  held_.clear();
  EXPECT_TRUE(set_.WaitEmpty(Clock::now()));
  EXPECT_EQ(set_.GiveUpOldest(), nullptr);
  EXPECT_TRUE(set_.Close().empty());
  // A connection refused as the set closes leaves nothing behind as it goes.
  auto late = std::make_shared<Named>(set_, "late");
  std::vector<std::shared_ptr<Connection>> given_up;
  EXPECT_FALSE(set_.Add(late, t0_, 0, &given_up));
  set_.Touch(late.get(), true, t0_);
  late.reset();
  EXPECT_TRUE(set_.WaitEmpty(Clock::now()));
}

}  // namespace
}  // namespace conntally::http
