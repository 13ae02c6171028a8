// The listener health families that `tcp.listeners` adds to a scrape, one sample per
// listening port and table (sockets::ListenerHealth), labelled like the connection
// family: port and tcp_version, after container_id, netns and pod_uid with
// `tcp.all-netns`.
//
//   conn_tally_listen_queue_length   gauge    connections waiting to be accepted
//   conn_tally_listen_queue_limit    gauge    the backlog limit
//   conn_tally_listen_drops_total    counter  connection attempts dropped
//   conn_tally_half_open_connections gauge    handshakes in SYN_RECV, where counted
//   conn_tally_connections_accepted_total counter  connections accepted, where known
//
// Immutable after construction; safe to send from several scrapes at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>
#include <memory>
#include <span>
#include <string_view>

#include "prom/collector.h"
#include "prom/desc.h"
#include "sockets/listener_health.h"
#include "util/error.h"

namespace conntally::metrics {

class ListenerFamilies {
 public:
  ListenerFamilies();

  // The listeners of one namespace and the values of the labels before port and
  // tcp_version (none for the daemon's own listeners without `tcp.all-netns`).
  struct Group {
    std::span<const std::string_view> labels;
    std::span<const sockets::ListenerHealth> listeners;
  };

  // Sends the families, each with every group's listeners; `labelled`: the groups
  // carry the three namespace labels.
  void Send(std::span<const Group> groups, bool labelled, const prom::MetricSink& sink) const;

 private:
  static constexpr std::size_t kFamilies = 5;
  std::array<std::shared_ptr<const prom::Desc>, kFamilies> plain_;
  std::array<std::shared_ptr<const prom::Desc>, kFamilies> labelled_;
};

// Connections accepted per namespace inode, IP version and port, as the eBPF source
// keeps them.
using AcceptedCounts = std::map<std::tuple<std::uint64_t, std::uint8_t, std::uint16_t>, std::uint64_t>;

// Sets the accepted count of each listener of namespace `netns` (0 when none was counted).
void SetAccepted(const AcceptedCounts& accepted, std::uint64_t netns, std::vector<sockets::ListenerHealth>& listeners);

}  // namespace conntally::metrics
