/*
 * Keeps listening endpoints in a vector sorted by port, so Add and Covers both find a port's
 * endpoints by binary search; Add inserts at the end of that port's run, keeping the order and
 * each endpoint once.
 */
#include "sockets/listeners.h"

#include <algorithm>

namespace conntally::sockets {
namespace {

// Compares ports only, so equal_range yields every endpoint on a port whatever its address.
bool ByPort(const Endpoint& a, const Endpoint& b) { return a.port < b.port; }

bool IsWildcard(const IpAddress& address) {
  return std::all_of(address.bytes.begin(), address.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void Listeners::Add(const IpAddress& address, std::uint16_t port) {
  const Endpoint listener{address, port};
  const auto [first, last] = std::equal_range(by_port_.begin(), by_port_.end(), listener, ByPort);
  // Sockets sharing a port (SO_REUSEPORT) list the same endpoint more than once.
  if (std::find(first, last, listener) == last) by_port_.insert(last, listener);
}

bool Listeners::Covers(const IpAddress& address, std::uint16_t port) const {
  // The probe's empty address is never compared; ByPort looks at the port alone.
  const auto [first, last] = std::equal_range(by_port_.begin(), by_port_.end(), Endpoint{{}, port}, ByPort);
  return std::any_of(first, last, [&](const Endpoint& l) {
    // The size check keeps a 4-byte address from matching a 16-byte wildcard listener and the
    // reverse.
    return l.address.size == address.size && (l.address == address || IsWildcard(l.address));
  });
}

}  // namespace conntally::sockets
