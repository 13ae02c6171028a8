/*
 * Tallies listener health from socket-diagnostics records. Add sums queue length, queue limit and
 * drops for listening sockets, and counts SYN_RECV sockets, both keyed by IP version and port.
 * Finish fills half_open only for versions in counted_, returns one entry per listener key and
 * clears all state for the next tally.
 */
#include "sockets/listener_health.h"

#include <sys/socket.h>

#include <algorithm>

#include "sockets/conn_entry.h"

namespace conntally::sockets {

void ListenerTally::Add(const sockdiag::SocketInfo& socket) {
  if (socket.family != AF_INET && socket.family != AF_INET6) return;
  const std::uint8_t version = socket.family == AF_INET ? 4 : 6;
  const std::pair key{version, socket.local_port};
  if (socket.state == kStateListen) {
    ListenerHealth& l = listeners_[key];
    l.port = socket.local_port;
    l.version = version;
    l.queue_length += socket.receive_queue;
    // For a listening socket, send_queue carries its backlog limit, so summing over sockets that
    // share a key gives their total limit.
    l.queue_limit += socket.send_queue;
    l.drops += socket.drops.value_or(0);
  } else if (socket.state == kStateSynRecv) {
    ++half_open_[key];
  }
}

std::vector<ListenerHealth> ListenerTally::Finish() {
  std::vector<ListenerHealth> out;
  out.reserve(listeners_.size());
  for (auto& [key, l] : listeners_) {
    if (counted_.contains(key.first)) {
      const auto it = half_open_.find(key);
      l.half_open = it == half_open_.end() ? 0 : it->second;
    }
    out.push_back(l);
  }
  listeners_.clear();
  half_open_.clear();
  counted_.clear();
  return out;
}

void FilterListenerPort(std::vector<ListenerHealth>& listeners, std::int64_t port) {
  // A port outside 1..65535 leaves the list as it is.
  if (port >= 1 && port <= 65535) std::erase_if(listeners, [&](const ListenerHealth& l) { return l.port != port; });
}

}  // namespace conntally::sockets
