// The listener health families that `tcp.listeners` adds to a scrape, one sample per
// listening port and table (sockets::ListenerHealth), labelled like the connection
// family: port and tcp_version, after container_id, netns and pod_uid with
// `tcp.all-netns`.
//
//   conn_tally_listen_queue_length   gauge    connections waiting to be accepted
//   conn_tally_listen_queue_limit    gauge    the backlog limit
//   conn_tally_listen_drops_total    counter  connection attempts dropped
//   conn_tally_half_open_connections gauge    handshakes in SYN_RECV, where counted
//
// Immutable after construction; safe to send from several scrapes at once.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "prom/collector.h"
#include "prom/desc.h"
#include "sockets/listener_health.h"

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

  // Sends the four families, each with every group's listeners; `labelled`: the groups
  // carry the three namespace labels.
  void Send(std::span<const Group> groups, bool labelled, const prom::MetricSink& sink) const;

 private:
  static constexpr std::size_t kFamilies = 4;
  std::array<std::shared_ptr<const prom::Desc>, kFamilies> plain_;
  std::array<std::shared_ptr<const prom::Desc>, kFamilies> labelled_;
};

}  // namespace conntally::metrics
