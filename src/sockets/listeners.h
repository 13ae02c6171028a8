// Listeners: the listening endpoints found in socket tables, and whether one of them
// covers a connection's local endpoint, that is whether the connection is an accepted one
// (inbound) rather than the client end of one this host opened (outbound).
//
// A listener covers a local endpoint with its port when its address is the endpoint's
// address, or the wildcard address of the same size: 0.0.0.0 for a 4-byte address, ::
// for a 16-byte one (IPv4-mapped addresses included, the connections a dual-stack listener
// accepts). A 4-byte address is never covered by a 16-byte listener nor the other way
// round: the kernel lists an accepted connection in the table of its listener's family.
//
// A plain value; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>

#include "sockets/conn_entry.h"
#include "sockets/endpoint.h"

namespace conntally::sockets {

class Listeners {
 public:
  void Add(const IpAddress& address, std::uint16_t port);
  bool Covers(const IpAddress& address, std::uint16_t port) const;
  void Clear() { by_port_.clear(); }

 private:
  std::vector<Endpoint> by_port_;  // ascending by port, each endpoint once
};

}  // namespace conntally::sockets
