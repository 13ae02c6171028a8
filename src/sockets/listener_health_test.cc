#include "sockets/listener_health.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace conntally::sockets {
namespace {

sockdiag::SocketInfo Sock(std::uint8_t family, std::uint8_t state, std::uint16_t port, std::uint32_t rq = 0,
                          std::uint32_t wq = 0, std::optional<std::uint32_t> drops = std::nullopt) {
  return {.family = family, .state = state, .local_address = {}, .local_port = port, .remote_address = {},
          .remote_port = 0, .receive_queue = rq, .send_queue = wq, .uid = 0, .inode = 0, .drops = drops};
}

constexpr std::uint8_t kListen = 10, kSynRecv = 3, kEstablished = 1;

TEST(ListenerTally, SumsEachPortsListenersPerTableAndCountsItsHandshakes) {
  ListenerTally tally;
  for (const sockdiag::SocketInfo& s : {
           // Two SO_REUSEPORT listeners on 8080 and two waiting handshakes.
           Sock(AF_INET, kListen, 8080, 5, 3, 21), Sock(AF_INET, kListen, 8080, 1, 5, 2),
           Sock(AF_INET, kSynRecv, 8080), Sock(AF_INET, kSynRecv, 8080),
           // The same port in the IPv6 table is its own listener; an IPv6 handshake on it.
           Sock(AF_INET6, kListen, 8080, 0, 128, 0), Sock(AF_INET6, kSynRecv, 8080),
           // A listener without memory figures counts no drops.
           Sock(AF_INET, kListen, 22, 0, 4096),
           // Left out: a handshake whose listener is gone, other states and families.
           Sock(AF_INET, kSynRecv, 9999), Sock(AF_INET, kEstablished, 22, 7, 7, 7), Sock(AF_UNIX, kListen, 1, 1, 1, 1),
       }) {
    tally.Add(s);
  }
  // Rows of a table read add to the dump's handshakes.
  tally.AddHalfOpen(4, 8080, 3);
  tally.HalfOpenCounted(4);
  tally.HalfOpenCounted(6);
  const std::vector<ListenerHealth> want = {
      {.port = 22, .version = 4, .queue_length = 0, .queue_limit = 4096, .drops = 0, .half_open = 0, .accepted = {}},
      {.port = 8080, .version = 4, .queue_length = 6, .queue_limit = 8, .drops = 23, .half_open = 5, .accepted = {}},
      {.port = 8080, .version = 6, .queue_length = 0, .queue_limit = 128, .drops = 0, .half_open = 1, .accepted = {}},
  };
  EXPECT_EQ(tally.Finish(), want);
  EXPECT_TRUE(tally.Finish().empty());

  // Only the tables said to be counted know their half-open handshakes; a tally starts
  // afresh after Finish.
  tally.Add(Sock(AF_INET, kListen, 22, 0, 4096));
  tally.Add(Sock(AF_INET6, kListen, 22, 0, 4096));
  tally.AddHalfOpen(6, 22, 2);
  tally.HalfOpenCounted(4);
  const std::vector<ListenerHealth> partly = tally.Finish();
  ASSERT_EQ(partly.size(), 2u);
  EXPECT_EQ(partly[0].half_open, 0u);
  EXPECT_EQ(partly[1].half_open, std::nullopt);

  std::vector<ListenerHealth> filtered = want;
  FilterListenerPort(filtered, 8080);
  EXPECT_EQ(filtered, std::vector<ListenerHealth>(want.begin() + 1, want.end()));
  for (std::int64_t every : {-1, 0}) {
    filtered = want;
    FilterListenerPort(filtered, every);
    EXPECT_EQ(filtered, want) << every;
  }
}

}  // namespace
}  // namespace conntally::sockets
