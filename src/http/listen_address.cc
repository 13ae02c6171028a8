/*
 * Turns "host:port" into a TCP endpoint: it splits at the last colon, checks the port digit by
 * digit, and parses the host with Boost.Asio's make_address. It also writes hosts and endpoints
 * back, with IPv6 in brackets.
 */
#include "http/listen_address.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace conntally::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 host: ("::1", "9669") gives "[::1]:9669".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

util::Result<tcp::endpoint> ParseListenAddress(std::string_view address) {
  auto fail = [address](std::string_view why) {
    return util::Fail(fmt::format("listen tcp {}: {}", address, why));
  };
  // The last colon, so "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  bool bracketed = false;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    boost::system::error_code ec;
    const net::ip::address ip = net::ip::make_address(std::string(host), ec);
    if (!ec && ip.is_v6()) {
      return fail(fmt::format("too many colons in address (an IPv6 address needs brackets: {})",
                              JoinHostPort(host, port)));
    }
    return fail("too many colons in address (an IPv6 address needs brackets, as in [::1]:9669)");
  }
  unsigned value = 0;
  // At most five digits keeps `value` below 100000 before the 65535 check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("invalid port \"{}\"", port));
  }
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return fail(fmt::format("invalid port \"{}\"", port));
  // Only an unbracketed empty host means every IPv4 interface; "[]" goes on to make_address and
  // fails there.
  if (host.empty() && !bracketed) return tcp::endpoint(net::ip::address_v4::any(), static_cast<std::uint16_t>(value));
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(std::string(host), ec);
  if (ec || ip.is_v6() != bracketed) {
    return fail(fmt::format("host \"{}\" is not a numeric IP address (names are not looked up)", host));
  }
  return tcp::endpoint(ip, static_cast<std::uint16_t>(value));
}

}  // namespace conntally::http
