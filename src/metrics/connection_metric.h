// TCPConnectionDetailed: the daemon's one metric, the ESTABLISHED connections per local
// port, read afresh from the kernel's socket tables for every scrape: from a read begun
// after the scrape came, shared by the scrapes that came while the read before it was at
// work.
//
//   netstat_tcp_longterm_connections_total{port="443",tcp_version="4"} 2
//
// By default a scrape reads the IPv4 table alone. With the scrape options it also counts
// the IPv6 table in the same pass (IPv4-mapped local addresses as tcp_version "4", added
// to the port's IPv4 rows; other IPv6 addresses as "6"; the first-seen table follows the
// IPv4 table's endpoints only, as without the option), counts only the inbound
// connections (those whose local address and port a listener of the tables read covers,
// see sockets::Listeners), or serves only one port. A failed IPv6 read is logged and leaves the IPv4
// samples served; a failed IPv4 read serves nothing.
//
// With `tcp.all-netns` a scrape also counts every other network namespace that has a
// process, each through "<proc_root>/<pid>/net/" of one of its processes and exactly as
// the daemon's own (the same tables, filters applied per namespace), and every sample is
// labelled netns (the namespace's inode), container_id and pod_uid (from that process's
// cgroup path where a container runtime made it; empty otherwise), the daemon's own
// namespace included. Which namespaces are read follows the scrape options' bounds
// (sockets::NamespacePolicy: those of user namespaces below the daemon's only when asked
// for, at most `netns_max`), no further namespace is read once `netns_budget` has passed
// since the scrape began, and each other namespace serves at most `netns_max_series`
// samples, its lowest ports. A namespace that cannot be read is left out of the scrape and
// logged once while it stays so: at debug when its process exited meanwhile, at warn
// otherwise. What a bound leaves out is logged once when it begins to (and again after a
// scrape that left out nothing for that bound). How many namespaces each scrape found,
// read, could not read or name, and left out by bound goes to the stats, so that found =
// read + unreadable + left out + those whose process exited during the scrape. From a
// source that counts every namespace (the eBPF source), one read serves them all instead,
// and the namespaces and their labels come from a cache checked with one readlink per
// namespace; a namespace whose sockets from before the source saw it could not be taken
// in (SeedNamespace failed) is served as unreadable until they are, asked again at every
// scrape.
//
// With `tcp.listeners` a scrape also serves the listener health of each namespace it
// counts (ListenerFamilies): the listening sockets from one socket-diagnostics dump per
// address family through a netlink socket kept per namespace, the half-open handshakes
// from the SYN_RECV rows of the tables the scrape reads (none from a source that reads
// no table). A namespace whose socket cannot be opened (no CAP_SYS_ADMIN to join it) has
// no listener samples and counts as unreadable.
//
// Keeps no state between scrapes apart from the shared first-seen table and the netlink
// sockets; safe to collect from several scrapes at once.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/listener_metric.h"
#include "metrics/registry.h"
#include "metrics/self_stats.h"
#include "metrics/tally.h"
#include "metrics/tcp_options.h"
#include "prom/desc.h"
#include "sockets/count_source.h"
#include "sockets/netns_cache.h"
#include "sockets/netns_diag.h"
#include "util/error.h"
#include "util/shared_run.h"

namespace conntally::metrics {

// What the samples of one metric share: label names and the descriptor.
struct baseMetrics {
  std::vector<std::string> labels;
  std::shared_ptr<const prom::Desc> desc;

  // Sends one constant gauge sample; a wrong number of label values aborts.
  void collect(const prom::MetricSink& sink, std::vector<std::string> label_values, double value) const;
};

// The descriptor (no constant labels) for a gauge with these label names.
std::shared_ptr<baseMetrics> NewMetrics(std::string name, std::string help, std::vector<std::string> labels);

// The counts of one network namespace and the labels that name it.
struct NamespaceCounts {
  std::string netns;  // the inode number in decimal
  std::string container_id;
  std::string pod_uid;
  std::vector<PortCount> counts;
  std::vector<sockets::ListenerHealth> listeners;  // with `tcp.listeners`
};

// Counts whose samples share the values of the labels before port and tcp_version (none
// for the daemon's own counts; container_id, netns and pod_uid for a namespace's).
struct PortCountGroup {
  std::span<const std::string_view> labels;
  std::span<const PortCount> counts;
};

// Sends one gauge sample of `base` per count of every group, labelled with the group's
// values, then port="<n>" and tcp_version="4" or "6", in the order given (a pass's order
// within a group, the one the registry serves). The number of label values must match
// `base`'s label names.
void SendPortCounts(const baseMetrics& base, std::span<const PortCountGroup> groups, const prom::MetricSink& sink);

// The daemon's own counts alone, as one group without leading labels.
inline void SendPortCounts(const baseMetrics& base, std::span<const PortCount> counts, const prom::MetricSink& sink) {
  const PortCountGroup group{.labels = {}, .counts = counts};
  SendPortCounts(base, std::span<const PortCountGroup>(&group, 1), sink);
}

// Where a scrape's options come from: the parsed command line outside tests.
using ScrapeOptionsSource = std::function<ScrapeOptions()>;

class TCPConnectionDetailed final : public Metric {
 public:
  // Reads "<proc_root>/net/tcp" (and "<proc_root>/net/tcp6"); "/proc" outside tests. The
  // options are asked for at every scrape; when they name a source, the scrape counts
  // what it hands out instead of reading the tables. Each read's time, rows and failures
  // go to `stats`.
  explicit TCPConnectionDetailed(std::shared_ptr<baseMetrics> base, std::string proc_root = "/proc",
                                 ScrapeOptionsSource options = ScrapeOptionsFromFlags,
                                 ScrapeStats* stats = &scrapeStats);

  void Collect(const prom::MetricSink& sink) override;
  void Describe(const prom::DescSink& sink) override;

 private:
  // The daemon's own counts alone, or with `tcp.all-netns` every namespace's, labelled.
  struct ScrapeCounts {
    std::vector<PortCount> own;
    bool labelled = false;
    std::vector<NamespaceCounts> namespaces;
    bool listeners = false;  // the listener families are served
    std::vector<sockets::ListenerHealth> own_listeners;
  };
  using Counts = util::Result<ScrapeCounts>;

  // What a scrape with `tcp.all-netns` found, read and left out (see the stats).
  struct NamespaceTally {
    std::size_t discovered = 0;
    std::size_t read = 0;
    std::size_t unreadable = 0;
    std::size_t user_owned = 0;
    std::size_t over_limit = 0;
    std::size_t over_budget = 0;
    std::size_t series_skipped = 0;
    std::size_t series_namespaces = 0;  // namespaces whose samples were cut
  };

  // Adds the counts of every other namespace, the own one labelled with `own` taken;
  // `started`: when the scrape's read began.
  void CountNamespaces(const ScrapeOptions& options, bool tcp6, ScrapeCounts& counts,
                       std::chrono::steady_clock::time_point started);
  // Stores the tally in the stats and logs each bound that begins to leave something out.
  void Publish(const ScrapeOptions& options, const NamespaceTally& tally);
  // Every namespace's counts from one read of a source that holds them all, labelled
  // from netns_cache_; a namespace found for the first time is seeded first.
  Counts CountEveryNamespace(const ScrapeOptions& options, sockets::CountSource& source,
                             FirstSeen::TimePoint pass_time);
  // The own namespace's listeners with the handshakes `tally` holds, port-filtered; a
  // failure is logged when it begins.
  std::vector<sockets::ListenerHealth> ReadOwnListeners(const ScrapeOptions& options, sockets::ListenerTally& tally);
  // Another namespace's listeners with the handshakes `tally` holds into `ns`; false when
  // they could not be read.
  // Closes the netlink sockets of namespaces no longer found.
  void KeepDiagSockets(const std::vector<sockets::NetNamespace>& found);
  bool ReadNamespaceListeners(const ScrapeOptions& options, std::uint64_t inode, std::uint32_t pid,
                              sockets::ListenerTally& tally, NamespaceCounts& ns);

  std::shared_ptr<baseMetrics> base_;
  std::shared_ptr<baseMetrics> labelled_base_;
  std::string proc_root_;
  sockets::TableSource proc_tables_;  // unless the options name another source
  ScrapeOptionsSource options_;
  ScrapeStats* stats_;
  // One read of the table serves every scrape that came while the read before it was at
  // work: each scrape still gets a table read begun after it came, but a crowd of scrapes
  // (several Prometheus servers, a load test) costs one read at a time, not one each.
  util::SharedRun<Counts> reads_;
  // The namespaces the last scrape could not read, each logged when it became so, and the
  // bounds that left something out (user-owned, namespaces, budget, samples).
  std::mutex unreadable_mu_;
  std::set<std::uint64_t> unreadable_;  // guarded by unreadable_mu_
  std::array<bool, 4> bounded_{};       // guarded by unreadable_mu_
  std::mutex netns_mu_;
  sockets::NetNamespaceCache netns_cache_{proc_root_};  // guarded by netns_mu_
  // Namespaces of the source whose sockets from before could not be taken in.
  std::set<std::uint64_t> incomplete_;  // guarded by netns_mu_
  ListenerFamilies listener_families_;
  sockets::NamespaceDiagSockets diag_sockets_;
  std::atomic<bool> own_listeners_failed_{false};  // the last read of the own listeners failed
};

std::shared_ptr<TCPConnectionDetailed> NewTCPConnectionDetailed(std::string proc_root = "/proc",
                                                                ScrapeOptionsSource options = ScrapeOptionsFromFlags,
                                                                ScrapeStats* stats = &scrapeStats);

}  // namespace conntally::metrics
