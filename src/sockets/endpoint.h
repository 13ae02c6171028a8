// Endpoint: an address and a port, and the endpoint text the daemon writes for them.
//
// The text is the address, ":", then the port in decimal without leading zeros. A 4-byte
// address and an IPv4-mapped 16-byte address (::ffff:a.b.c.d) are written in dotted decimal
// form ("10.0.0.5:22"); every other 16-byte address in the canonical form of RFC 5952:
// lower-case hexadecimal groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::", and never an embedded dotted quad
// ("::1:9669", "::102:304:80"). So an endpoint text holds exactly one ":" for IPv4 and
// IPv4-mapped addresses and at least three for the others.
//
// Pure functions over values; safe from any thread. Endpoint formats through fmt ("{}"),
// so a log call builds the text only when its record is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sockets/conn_entry.h"

namespace conntally::sockets {

// Longest endpoint text: a full IPv6 form (39), ":" and a five-digit port.
inline constexpr std::size_t kMaxEndpointText = 45;

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;

  // The local endpoint of a row.
  static Endpoint Local(const ConnEntry& entry) { return {entry.localIP, entry.localPort}; }
  // The endpoint of IPv4 address `v4` (a << 24 | b << 16 | c << 8 | d) and `port`.
  static Endpoint V4(std::uint32_t v4, std::uint16_t port);

  // Writes the endpoint text to out, which holds at least kMaxEndpointText bytes, and
  // returns its length. No terminating NUL is written.
  std::size_t Format(char* out) const;
  std::string Text() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The text of an address alone: dotted decimal or RFC 5952, as for endpoints.
std::string AddressText(const IpAddress& address);

}  // namespace conntally::sockets

template <>
struct fmt::formatter<conntally::sockets::Endpoint> : fmt::formatter<std::string_view> {
  auto format(const conntally::sockets::Endpoint& e, fmt::format_context& ctx) const {
    char text[conntally::sockets::kMaxEndpointText];
    const std::size_t n = e.Format(text);
    return fmt::formatter<std::string_view>::format(std::string_view(text, n), ctx);
  }
};
