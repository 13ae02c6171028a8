// ListenerHealth: how the listening sockets of one port and table keep up: connections
// waiting in the accept queues, the backlog limits and the attempts dropped, from a
// socket-diagnostics dump of the LISTEN sockets, and the handshakes still half open, from
// the SYN_RECV rows of the table (a dump that asks for SYN_RECV walks every socket of the
// host; the rows come with a table read that a scrape makes anyway).
//
// Every listening socket on the port adds its figures (SO_REUSEPORT groups and listeners
// on several addresses alike); each SYN_RECV row or socket counts one half-open handshake
// on its local port. Only ports with a listening socket in the table have a
// ListenerHealth: a handshake on a port without one (its listener just closed) is left
// out. The table is the address family (an IPv6 listener's IPv4 clients are its table's).
// The half-open count is known only for the tables whose handshakes were all added.
//
// Plain values; ListenerTally is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
  std::optional<std::uint64_t> half_open;  // unknown unless the table's handshakes were counted
  // Connections accepted on the port since the daemon started; only a source that follows
  // every state change knows it (set by its reader, never by the tally).
  std::optional<std::uint64_t> accepted;

  friend bool operator==(const ListenerHealth&, const ListenerHealth&) = default;
};

class ListenerTally {
 public:
  // Adds one socket of a dump: a LISTEN socket's figures, or a SYN_RECV socket as one
  // handshake; sockets in other states and families are ignored.
  void Add(const sockdiag::SocketInfo& socket);
  // Adds `count` SYN_RECV rows on `port` of the table of `version` (4 or 6).
  void AddHalfOpen(std::uint8_t version, std::uint16_t port, std::uint64_t count) {
    half_open_[{version, port}] += count;
  }
  // Says that every handshake of the table of `version` was added, so that its
  // listeners' half-open counts are known (0 where none was added).
  void HalfOpenCounted(std::uint8_t version) { counted_.insert(version); }
  // The ports with a listener, ascending by table then port; empties the tally.
  std::vector<ListenerHealth> Finish();

 private:
  std::map<std::pair<std::uint8_t, std::uint16_t>, ListenerHealth> listeners_;  // by (version, port)
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint64_t> half_open_;
  std::set<std::uint8_t> counted_;
};

// Keeps the listeners of `port` (1 to 65535), or all of them for any other value.
void FilterListenerPort(std::vector<ListenerHealth>& listeners, std::int64_t port);

}  // namespace conntally::sockets
