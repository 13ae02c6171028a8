// ListenerHealth: how the listening sockets of one port and table keep up, from a
// socket-diagnostics dump of the LISTEN and SYN_RECV sockets: connections waiting in the
// accept queues, the backlog limits, the attempts dropped, and handshakes still half open.
//
// Every listening socket on the port adds its figures (SO_REUSEPORT groups and listeners
// on several addresses alike); each SYN_RECV socket counts one half-open handshake on its
// local port. Only ports with a listening socket in the table have a ListenerHealth: a
// handshake on a port without one (its listener just closed) is left out. The table is
// the dump's address family (an IPv6 listener's IPv4 clients are its table's).
//
// Plain values; ListenerTally is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sockdiag/dump.h"

namespace conntally::sockets {

struct ListenerHealth {
  std::uint16_t port = 0;
  std::uint8_t version = 4;  // the table: 4 or 6
  std::uint64_t queue_length = 0;
  std::uint64_t queue_limit = 0;
  std::uint64_t drops = 0;
  std::uint64_t half_open = 0;

  friend bool operator==(const ListenerHealth&, const ListenerHealth&) = default;
};

// The kernel's states a listener dump asks for, as a mask of 1 << state.
inline constexpr std::uint32_t kListenerDumpStates = (1U << 10) | (1U << 3);  // LISTEN, SYN_RECV

class ListenerTally {
 public:
  // Adds one socket of a dump; sockets in other states and families are ignored.
  void Add(const sockdiag::SocketInfo& socket);
  // The ports with a listener, ascending by table then port; empties the tally.
  std::vector<ListenerHealth> Finish();

 private:
  std::map<std::pair<std::uint8_t, std::uint16_t>, ListenerHealth> listeners_;  // by (version, port)
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint64_t> half_open_;
};

// Keeps the listeners of `port` (1 to 65535), or all of them for any other value.
void FilterListenerPort(std::vector<ListenerHealth>& listeners, std::int64_t port);

}  // namespace conntally::sockets
