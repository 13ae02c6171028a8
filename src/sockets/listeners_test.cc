#include "sockets/listeners.h"

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::sockets {
namespace {

IpAddress Ip(const std::string& text) {
  IpAddress a;
  a.size = text.find(':') == std::string::npos ? 4 : 16;
  EXPECT_EQ(inet_pton(a.size == 4 ? AF_INET : AF_INET6, text.c_str(), a.bytes.data()), 1) << text;
  return a;
}

TEST(ListenersTest, CoverByAddressFamilyAndPort) {
  Listeners listeners;
  for (const auto& [address, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"127.0.0.2", 8082},
           {"0.0.0.0", 22},
           {"::", 80},
           {"::1", 9669},
           {"::ffff:10.0.0.5", 8443},
           {"10.0.0.5", 443},
           {"127.0.0.2", 8082},  // a second socket on the same endpoint
       }) {
    listeners.Add(Ip(address), port);
  }
  static const struct {
    const char* address;
    std::uint16_t port;
    bool covered;
  } cases[] = {
      // The listener's own address.
      {"127.0.0.2", 8082, true},
      {"10.0.0.5", 443, true},
      {"::1", 9669, true},
      {"::ffff:10.0.0.5", 8443, true},
      // Another address on the listener's port: the client end of an outbound connection.
      {"127.0.0.3", 8082, false},
      {"10.0.0.6", 443, false},
      {"fd00::2", 9669, false},
      {"::ffff:10.0.0.6", 8443, false},
      // A wildcard listener covers every address of its size on its port.
      {"10.1.2.3", 22, true},
      {"127.0.0.1", 22, true},
      {"2001:db8::1", 80, true},
      {"::ffff:127.0.0.1", 80, true},
      // ... and no address of the other size, nor another port.
      {"::ffff:127.0.0.1", 22, false},
      {"::1", 22, false},
      {"127.0.0.1", 80, false},
      {"10.0.0.5", 8443, false},
      {"::ffff:10.0.0.5", 443, false},
      {"127.0.0.2", 8083, false},
      {"0.0.0.0", 8081, false},
      {"::", 81, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listeners.Covers(Ip(c.address), c.port), c.covered) << c.address << " port " << c.port;
  }

  listeners.Clear();
  EXPECT_FALSE(listeners.Covers(Ip("127.0.0.2"), 8082));
  EXPECT_FALSE(listeners.Covers(Ip("10.1.2.3"), 22));
}

}  // namespace
}  // namespace conntally::sockets
