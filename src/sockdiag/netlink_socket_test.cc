#include "sockdiag/netlink_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace conntally::sockdiag {
namespace {

// A listener of the test's own namespace, on a port the kernel chooses.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "listener";
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(NetlinkSocket, DumpsTheListenersOfItsNamespaceAgainAndAgain) {
  const Listener listener(3);
  auto socket = NetlinkSocket::Open();
  ASSERT_TRUE(socket.has_value()) << socket.error().Text();
  // The same socket serves one dump after another.
  for (int round = 0; round < 3; ++round) {
    std::vector<SocketInfo> found;
    const DumpRequest listeners{.family = AF_INET, .states = 1U << 10, .memory_info = true};
    const auto st = socket->Dump(listeners, [&](const SocketInfo& s) {
      if (s.local_port == listener.port) found.push_back(s);
    });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_EQ(found.size(), 1u) << round;
    EXPECT_EQ(found[0].state, 10);
    EXPECT_EQ(found[0].send_queue, 3u);
    EXPECT_EQ(found[0].receive_queue, 0u);
    EXPECT_EQ(found[0].drops, 0u);
  }
  // Asked for IPv6 sockets only, the IPv4 listener is not among them.
  bool seen = false;
  ASSERT_TRUE(socket->Dump({.family = AF_INET6, .states = 1U << 10, .memory_info = false},
                           [&](const SocketInfo& s) { seen = seen || s.local_port == listener.port; }));
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace conntally::sockdiag
