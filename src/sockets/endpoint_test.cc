/*
 * Checks endpoint text against a table of addresses and ports, through both Text and the fmt
 * formatter, and also checks AddressText and Endpoint::V4. V6 and V4 build an IpAddress from text
 * with inet_pton and fail the test if the text does not parse.
 */
#include "sockets/endpoint.h"

#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace conntally::sockets {
namespace {

IpAddress V6(const char* text) {
  IpAddress a;
  a.size = 16;
  // inet_pton writes the bytes in network order, which is the layout IpAddress keeps.
  EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
  return a;
}

IpAddress V4(const char* text) {
  IpAddress a;
  a.size = 4;
  EXPECT_EQ(inet_pton(AF_INET, text, a.bytes.data()), 1) << text;
  return a;
}

TEST(EndpointTest, Texts) {
  static const struct {
    IpAddress address;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {V4("10.0.0.5"), 22, "10.0.0.5:22"},
      {V4("0.0.0.0"), 0, "0.0.0.0:0"},
      {V4("255.255.255.255"), 65535, "255.255.255.255:65535"},
      // IPv4-mapped addresses read as their IPv4 address.
      {V6("::ffff:10.0.0.5"), 80, "10.0.0.5:80"},
      {V6("::ffff:0.0.0.0"), 1, "0.0.0.0:1"},
      // Everything else in RFC 5952 form, IPv4-compatible and -translated forms included.
      {V6("::1"), 9669, "::1:9669"},
      {V6("::"), 8080, ":::8080"},
      {V6("::102:304"), 80, "::102:304:80"},
      {V6("::ffff:0:a00:5"), 80, "::ffff:0:a00:5:80"},
      {V6("::fffe:a00:5"), 80, "::fffe:a00:5:80"},
      {V6("fe80::1"), 22, "fe80::1:22"},
      {V6("2001:0DB8:0000:0000:0000:0000:0000:0001"), 443, "2001:db8::1:443"},
      {V6("2001:db8:0:0:1:0:0:1"), 1, "2001:db8::1:0:0:1:1"},     // first of equal runs
      {V6("2001:0:0:1:0:0:0:1"), 1, "2001:0:0:1::1:1"},           // longest run
      {V6("2001:db8:0:1:1:1:1:1"), 1, "2001:db8:0:1:1:1:1:1:1"},  // one zero group stays
      {V6("1::"), 1, "1:::1"},
      {V6("abcd:ef01:2345:6789:abcd:ef01:2345:6789"), 65535, "abcd:ef01:2345:6789:abcd:ef01:2345:6789:65535"},
  };
  for (const auto& c : cases) {
    const Endpoint e{c.address, c.port};
    EXPECT_EQ(e.Text(), c.text);
    // The formatter also goes through Format, so both paths must give the same text for every
    // case.
    EXPECT_EQ(fmt::format("{}", e), c.text);
  }
  EXPECT_EQ(AddressText(V6("::ffff:10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(AddressText(V6("fe80::1")), "fe80::1");
  // 0x0A000005 is 10 << 24 | 5, which V4 spreads into bytes 10, 0, 0, 5.
  EXPECT_EQ(Endpoint::V4(0x0A000005, 443).Text(), "10.0.0.5:443");
}

}  // namespace
}  // namespace conntally::sockets
