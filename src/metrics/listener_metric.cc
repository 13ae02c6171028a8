/*
 * Builds two descriptors for each of the five listener health families, then sends one sample
 * batch per family for each scrape. `kListenerFamilies[i]` pairs with `plain_[i]` and
 * `labelled_[i]`: the plain one is labelled by port and tcp_version, and the labelled one puts
 * container_id, netns and pod_uid before those two. `Send` goes through every group's listeners
 * for each family in turn. `SetAccepted` fills in the accepted counts of a namespace's listeners
 * before they are sent.
 */
#include "metrics/listener_metric.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace conntally::metrics {
namespace {

using Value = std::optional<std::uint64_t> (*)(const sockets::ListenerHealth&);

std::optional<std::uint64_t> QueueLength(const sockets::ListenerHealth& l) { return l.queue_length; }
std::optional<std::uint64_t> QueueLimit(const sockets::ListenerHealth& l) { return l.queue_limit; }
std::optional<std::uint64_t> Drops(const sockets::ListenerHealth& l) { return l.drops; }
std::optional<std::uint64_t> HalfOpen(const sockets::ListenerHealth& l) { return l.half_open; }
std::optional<std::uint64_t> Accepted(const sockets::ListenerHealth& l) { return l.accepted; }

struct Family {
  const char* name;
  const char* help;
  prom::MetricType type;
  Value value;  // none: the listener has no sample in the family
};

// The loops index the five-slot descriptor arrays by position in this table, so it must keep
// exactly `kFamilies` entries, in the same order.
constexpr Family kListenerFamilies[] = {
    {"conn_tally_listen_queue_length",
     "Connections that finished the handshake and wait to be accepted, summed over the port's listening sockets",
     prom::MetricType::kGauge, QueueLength},
    {"conn_tally_listen_queue_limit", "Accept queue limit (backlog), summed over the port's listening sockets",
     prom::MetricType::kGauge, QueueLimit},
    {"conn_tally_listen_drops_total",
     "Connection attempts the port's listening sockets dropped (a full accept queue among the causes); a listener "
     "that closes takes its count with it, so the sum can fall and rate() reads that as a reset",
     prom::MetricType::kCounter, Drops},
    {"conn_tally_half_open_connections", "Handshakes on the listening port still in SYN_RECV",
     prom::MetricType::kGauge, HalfOpen},
    {"conn_tally_connections_accepted_total",
     "Connections the port's listening sockets accepted (handshakes completed) since the daemon started",
     prom::MetricType::kCounter, Accepted},
};

}  // namespace

// Both descriptors of a family share its name, help and type and differ only in their label names.
ListenerFamilies::ListenerFamilies() {
  for (std::size_t i = 0; i < std::size(kListenerFamilies); ++i) {
    const Family& f = kListenerFamilies[i];
    plain_[i] = prom::NewDesc(f.name, f.help, {"port", "tcp_version"}, f.type);
    labelled_[i] = prom::NewDesc(f.name, f.help, {"container_id", "netns", "pod_uid", "port", "tcp_version"}, f.type);
  }
}

void ListenerFamilies::Send(std::span<const Group> groups, bool labelled, const prom::MetricSink& sink) const {
  std::array<std::string_view, 5> values;
  char digits[8];
  for (std::size_t i = 0; i < std::size(kListenerFamilies); ++i) {
    prom::SampleBatch batch(labelled ? labelled_[i] : plain_[i]);
    for (const Group& group : groups) {
      // With three leading labels a sample uses values[0..4]; without them it uses only
      // values[0..1], for port and version.
      const std::size_t leading = labelled ? 3 : 0;
      // Missing group labels become empty strings, so labels {"abc"} give "abc", "", "".
      for (std::size_t l = 0; l < leading; ++l) values[l] = l < group.labels.size() ? group.labels[l] : "";
      for (const sockets::ListenerHealth& listener : group.listeners) {
        const std::optional<std::uint64_t> value = kListenerFamilies[i].value(listener);
        if (!value) continue;
        const auto end = std::to_chars(digits, digits + sizeof digits, listener.port).ptr;
        values[leading] = std::string_view(digits, static_cast<std::size_t>(end - digits));
        // Any version other than 6 is labelled "4".
        values[leading + 1] = listener.version == 6 ? "6" : "4";
        batch.Add(std::span<const std::string_view>(values.data(), leading + 2),
                  static_cast<double>(*value));
      }
    }
    // A family with no samples from any listener is left out of the scrape.
    if (batch.Size() > 0) sink.Send(batch);
  }
}

void SetAccepted(const AcceptedCounts& accepted, std::uint64_t netns, std::vector<sockets::ListenerHealth>& listeners) {
  for (sockets::ListenerHealth& l : listeners) {
    const auto it = accepted.find({netns, l.version, l.port});
    // An absent key gives 0, so every listener passed here has an accepted sample.
    l.accepted = it == accepted.end() ? 0 : it->second;
  }
}

}  // namespace conntally::metrics
