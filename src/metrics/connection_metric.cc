#include "metrics/connection_metric.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "ebpf/bpf_source.h"
#include "logging/log.h"
#include "metrics/tally.h"
#include "sockets/count_source.h"
#include "sockets/net_namespaces.h"
#include "sockets/table.h"
#include "util/duration.h"
#include "util/object_pool.h"

namespace conntally::metrics {
namespace {

// The accepted counts the eBPF source keeps; none when it cannot say.
AcceptedCounts ReadAccepted(ebpf::BpfSource& source) {
  AcceptedCounts accepted;
  (void)source.VisitAccepted([&](std::uint64_t netns, std::uint8_t version, std::uint16_t port, std::uint64_t n) {
    accepted[{netns, version, port}] += n;
  });
  return accepted;
}

// The port filter of a scrape, on the counts of one namespace's pass (the pass itself
// leaves out what inbound-only does not count).
void FilterPort(std::vector<PortCount>& counts, const ScrapeOptions& options) {
  // Outside 1..65535 (-1, or 0 before the options are parsed) every port is served.
  if (options.port >= 1 && options.port <= 65535) {
    std::erase_if(counts, [&](const PortCount& c) { return c.port != options.port; });
  }
}

TallyPass::Connections Counted(const ScrapeOptions& options) {
  return options.inbound_only ? TallyPass::Connections::kInbound : TallyPass::Connections::kAll;
}

// The counts of another namespace, read through "<root>/net/": its tables counted as the
// daemon counts its own, without the first-seen table. `tcp6`: the IPv6 table too. With
// `half_open`, the SYN_RECV rows of the tables read go there too.
util::Result<std::vector<PortCount>> CountOtherNamespace(const std::string& root, const ScrapeOptions& options,
                                                         bool tcp6, sockets::ListenerTally* half_open) {
  TallyPass pass(TallyPass::UntrackedOnly{}, Counted(options));
  std::uint8_t version = 4;
  const auto add = [&](const sockets::ConnEntry& entry) {
    pass.AddUntracked(entry);
    if (half_open != nullptr && entry.state == sockets::kStateSynRecv) {
      half_open->AddHalfOpen(version, entry.localPort, 1);
    }
    return false;
  };
  if (auto rows = sockets::readTCP4Table(root, add); !rows) return std::unexpected(std::move(rows).error());
  if (half_open != nullptr) half_open->HalfOpenCounted(4);
  if (tcp6) {
    version = 6;
    if (auto rows = sockets::readTCP6Table(root, add); !rows) return std::unexpected(std::move(rows).error());
    if (half_open != nullptr) half_open->HalfOpenCounted(6);
  }
  std::vector<PortCount> counts = pass.FinishUntracked();
  FilterPort(counts, options);
  return counts;
}

sockets::NamespacePolicy PolicyOf(const ScrapeOptions& options) {
  return {.user_owned = options.netns_user_owned,
          .max_namespaces = static_cast<std::size_t>(std::max<std::int64_t>(options.netns_max, 0))};
}

// Keeps the `max` lowest (port, version) of one namespace's counts, in their order (0: all);
// how many it removed.
std::size_t CutSeries(std::vector<PortCount>& counts, std::int64_t max) {
  if (max <= 0 || counts.size() <= static_cast<std::size_t>(max)) return 0;
  std::vector<std::pair<std::int64_t, int>> keys;
  keys.reserve(counts.size());
  for (const PortCount& c : counts) keys.emplace_back(c.port, c.version);
  std::nth_element(keys.begin(), keys.begin() + (max - 1), keys.end());
  const std::pair<std::int64_t, int> last = keys[static_cast<std::size_t>(max - 1)];
  const std::size_t before = counts.size();
  std::erase_if(counts, [&](const PortCount& c) { return std::pair<std::int64_t, int>(c.port, c.version) > last; });
  return before - counts.size();
}

}  // namespace

void baseMetrics::collect(const prom::MetricSink& sink, std::vector<std::string> label_values, double value) const {
  sink(prom::MustNewConstMetric(desc, std::move(label_values), value));
}

std::shared_ptr<baseMetrics> NewMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  auto base = std::make_shared<baseMetrics>();
  base->desc = prom::NewDesc(std::move(name), std::move(help), labels, prom::MetricType::kGauge);
  base->labels = std::move(labels);
  return base;
}

void SendPortCounts(const baseMetrics& base, std::span<const PortCountGroup> groups, const prom::MetricSink& sink) {
  // One batch for every sample, its buffers kept for a later scrape.
  static auto* const pool = new util::ObjectPool<prom::SampleBatch>(
      2, [desc = base.desc] { return std::make_unique<prom::SampleBatch>(desc); });
  auto lease = pool->Take();
  prom::SampleBatch& batch = *lease;
  batch.Reset(base.desc);
  std::size_t samples = 0;
  std::size_t bytes = 0;
  for (const PortCountGroup& group : groups) {
    std::size_t label_bytes = 6;  // port and version
    for (std::string_view value : group.labels) label_bytes += value.size();
    samples += group.counts.size();
    bytes += group.counts.size() * label_bytes;
  }
  batch.Reserve(samples, bytes);
  std::array<std::string_view, 8> values;
  char digits[8];
  for (const PortCountGroup& group : groups) {
    const std::size_t leading = std::min(group.labels.size(), values.size() - 2);
    std::copy_n(group.labels.begin(), leading, values.begin());
    for (const PortCount& c : group.counts) {
      const auto end = std::to_chars(digits, digits + sizeof digits, c.port).ptr;
      values[leading] = std::string_view(digits, static_cast<std::size_t>(end - digits));
      values[leading + 1] = c.version == 6 ? "6" : "4";
      batch.Add(std::span<const std::string_view>(values.data(), leading + 2), static_cast<double>(c.count));
    }
  }
  sink.Send(batch);
}

TCPConnectionDetailed::TCPConnectionDetailed(std::shared_ptr<baseMetrics> base, std::string proc_root,
                                             ScrapeOptionsSource options, ScrapeStats* stats)
    : base_(std::move(base)),
      labelled_base_(NewMetrics(base_->desc->Name(), base_->desc->Help(),
                                {"container_id", "netns", "pod_uid", "port", "tcp_version"})),
      proc_root_(std::move(proc_root)),
      proc_tables_(proc_root_),
      options_(std::move(options)),
      stats_(stats) {}

std::shared_ptr<TCPConnectionDetailed> NewTCPConnectionDetailed(std::string proc_root, ScrapeOptionsSource options,
                                                                ScrapeStats* stats) {
  return std::make_shared<TCPConnectionDetailed>(
      NewMetrics("netstat_tcp_longterm_connections_total",
                 "TCP connections that are established for a minimal duration", {"port", "tcp_version"}),
      std::move(proc_root), std::move(options), stats);
}

void TCPConnectionDetailed::Collect(const prom::MetricSink& sink) {
  // Scrapes that come while the table is being read share the next read (see reads_).
  const std::shared_ptr<const Counts> counts = reads_.Get([this]() -> Counts {
    const ScrapeOptions options = options_();
    // The rows are counted as they are decoded; none is kept.
    const FirstSeen::TimePoint pass_time = FirstSeen::Clock::now();
    const auto started = std::chrono::steady_clock::now();
    const auto took = [&] {
      stats_->duration_seconds.store(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
          std::memory_order_relaxed);
    };
    sockets::CountSource& source = options.source ? *options.source : proc_tables_;
    if (options.all_netns && source.CountsEveryNamespace()) {
      Counts counts = CountEveryNamespace(options, source, pass_time);
      took();
      return counts;
    }
    // Rows are a table's: a source that keeps counts reads none.
    const auto rows_of = [tables = options.source == nullptr](std::size_t n) {
      return tables ? static_cast<double>(n) : kNoValue;
    };
    TallyPass pass(Counted(options));
    std::size_t rows_read = 0;
    std::size_t rows6_read = 0;
    // With `tcp.listeners`, the handshakes of the tables read: their SYN_RECV rows.
    sockets::ListenerTally listeners;
    const bool half_open = options.listeners && options.source == nullptr;
    const sockets::GroupVisitor visit4 = [&](const sockets::ConnEntry& entry, std::uint64_t n) {
      ++rows_read;
      pass.Add(entry, n);
      if (half_open && entry.state == sockets::kStateSynRecv) listeners.AddHalfOpen(4, entry.localPort, n);
    };
    // The first-seen table does not follow the IPv6 table's endpoints: with the option on,
    // the table and the debug lines go exactly as with it off.
    const sockets::GroupVisitor visit6 = [&](const sockets::ConnEntry& entry, std::uint64_t n) {
      ++rows6_read;
      pass.AddUntracked(entry, n);
      if (half_open && entry.state == sockets::kStateSynRecv) listeners.AddHalfOpen(6, entry.localPort, n);
    };
    sockets::CountSource::TablesStatus read = source.VisitTables(visit4, options.tcp6 ? &visit6 : nullptr);
    if (!read.tcp4) {
      stats_->read_errors_tcp.fetch_add(1, std::memory_order_relaxed);
      stats_->rows_tcp.store(kNoValue, std::memory_order_relaxed);
      stats_->rows_tcp6.store(kNoValue, std::memory_order_relaxed);
      stats_->success.store(0, std::memory_order_relaxed);
      took();
      logging::Logf(logging::Level::kError, "获取 TCP 连接失败: {}", read.tcp4.error());
      return std::unexpected(std::move(read.tcp4).error());
    }
    stats_->rows_tcp.store(rows_of(rows_read), std::memory_order_relaxed);
    stats_->rows_tcp6.store(kNoValue, std::memory_order_relaxed);
    bool tcp6_read = false;
    if (options.tcp6) {
      if (read.tcp6) {
        stats_->rows_tcp6.store(rows_of(rows6_read), std::memory_order_relaxed);
        tcp6_read = true;
      } else {
        stats_->read_errors_tcp6.fetch_add(1, std::memory_order_relaxed);
        // The IPv4 samples are still served (a kernel without IPv6 has no such table).
        logging::Logf(logging::Level::kError, "获取 TCP 连接失败: {}", read.tcp6.error());
        pass.DropUntracked();
      }
    }
    std::vector<PortCount> own = pass.Finish(firstSeen, pass_time);
    FilterPort(own, options);
    ScrapeCounts counts{.own = std::move(own),
                        .labelled = false,
                        .namespaces = {},
                        .listeners = options.listeners,
                        .own_listeners = {}};
    if (options.listeners) {
      if (half_open) listeners.HalfOpenCounted(4);
      if (half_open && tcp6_read) listeners.HalfOpenCounted(6);
      counts.own_listeners = ReadOwnListeners(options, listeners);
      if (auto* bpf = dynamic_cast<ebpf::BpfSource*>(options.source)) {
        if (const std::optional<std::uint64_t> own = sockets::NetNamespaceOf(proc_root_, "self")) {
          SetAccepted(ReadAccepted(*bpf), *own, counts.own_listeners);
        }
      }
    }
    // Where the IPv6 table could not be read, no namespace has one.
    if (options.all_netns) CountNamespaces(options, tcp6_read, counts, started);
    stats_->success.store(options.tcp6 && !tcp6_read ? 0 : source.Complete() ? 1 : 0, std::memory_order_relaxed);
    took();
    return counts;
  });
  // A failed read sends nothing; its error was logged by the scrape that made the read.
  if (counts == nullptr || !counts->has_value()) return;
  // In the order the registry serves them, which spares it a sort.
  if ((*counts)->labelled) {
    const std::vector<NamespaceCounts>& namespaces = (*counts)->namespaces;
    std::vector<std::array<std::string_view, 3>> labels;
    std::vector<PortCountGroup> groups;
    labels.reserve(namespaces.size());
    groups.reserve(namespaces.size());
    for (const NamespaceCounts& ns : namespaces) {
      labels.push_back({ns.container_id, ns.netns, ns.pod_uid});
      groups.push_back({.labels = labels.back(), .counts = ns.counts});
    }
    SendPortCounts(*labelled_base_, groups, sink);
    if ((*counts)->listeners) {
      std::vector<ListenerFamilies::Group> listener_groups;
      listener_groups.reserve(namespaces.size());
      for (std::size_t i = 0; i < namespaces.size(); ++i) {
        listener_groups.push_back({.labels = labels[i], .listeners = namespaces[i].listeners});
      }
      listener_families_.Send(listener_groups, true, sink);
    }
  } else {
    SendPortCounts(*base_, (*counts)->own, sink);
    if ((*counts)->listeners) {
      const ListenerFamilies::Group own{.labels = {}, .listeners = (*counts)->own_listeners};
      listener_families_.Send(std::span(&own, 1), false, sink);
    }
  }
}

std::vector<sockets::ListenerHealth> TCPConnectionDetailed::ReadOwnListeners(const ScrapeOptions& options,
                                                                           sockets::ListenerTally& tally) {
  if (auto st = diag_sockets_.ReadOwn(tally); !st) {
    // Logged when the reads begin to fail, and again only after one succeeded.
    if (!own_listeners_failed_.exchange(true)) {
      logging::Logf(logging::Level::kError, "listener health left out: {}", st.error());
    }
    return {};
  }
  own_listeners_failed_.store(false);
  std::vector<sockets::ListenerHealth> listeners = tally.Finish();
  sockets::FilterListenerPort(listeners, options.port);
  return listeners;
}

void TCPConnectionDetailed::KeepDiagSockets(const std::vector<sockets::NetNamespace>& found) {
  std::vector<std::uint64_t> alive;
  alive.reserve(found.size());
  for (const sockets::NetNamespace& ns : found) alive.push_back(ns.inode);
  diag_sockets_.Keep(alive);
}

bool TCPConnectionDetailed::ReadNamespaceListeners(const ScrapeOptions& options, std::uint64_t inode,
                                                   std::uint32_t pid, sockets::ListenerTally& tally,
                                                   NamespaceCounts& ns) {
  if (!diag_sockets_.Read(inode, proc_root_ + "/" + std::to_string(pid) + "/ns/net", tally)) return false;
  ns.listeners = tally.Finish();
  sockets::FilterListenerPort(ns.listeners, options.port);
  return true;
}

void TCPConnectionDetailed::CountNamespaces(const ScrapeOptions& options, bool tcp6, ScrapeCounts& counts,
                                            std::chrono::steady_clock::time_point started) {
  counts.labelled = true;
  const std::optional<std::uint64_t> own = sockets::NetNamespaceOf(proc_root_, "self");
  struct Failure {
    std::uint64_t inode;
    std::uint32_t pid;
    util::Error error;
    bool exited;
  };
  std::vector<Failure> failures;
  bool own_found = false;
  NamespaceTally tally;
  sockets::Discovery discovery = sockets::DiscoverNetNamespaces(proc_root_, PolicyOf(options));
  std::size_t listeners_unread = 0;
  for (sockets::NetNamespace& ns : discovery.namespaces) {
    if (ns.left_out != sockets::LeftOut::kNone) continue;
    NamespaceCounts labelled{.netns = std::to_string(ns.inode),
                             .container_id = std::move(ns.ids.container_id),
                             .pod_uid = std::move(ns.ids.pod_uid),
                             .counts = {},
                             .listeners = {}};
    if (own == ns.inode) {
      own_found = true;
      labelled.counts = std::move(counts.own);
      labelled.listeners = std::move(counts.own_listeners);
    } else {
      // Each read walks every socket of the host: past the budget, no further one.
      if (options.netns_budget.count() > 0 && std::chrono::steady_clock::now() - started >= options.netns_budget) {
        ++tally.over_budget;
        continue;
      }
      std::string root = proc_root_;
      root += '/';
      root += std::to_string(ns.pid);
      sockets::ListenerTally listeners;
      auto read = CountOtherNamespace(root, options, tcp6, options.listeners ? &listeners : nullptr);
      // The process may have exited (its PID perhaps reused) or moved to another namespace
      // since it was found: then the tables read, if any, may not be this namespace's.
      const bool exited = sockets::NetNamespaceOf(proc_root_, std::to_string(ns.pid)) != ns.inode;
      if (!read || exited) {
        failures.push_back({ns.inode, ns.pid, read ? util::Error() : std::move(read).error(), exited});
        continue;
      }
      labelled.counts = std::move(*read);
      if (options.listeners && !ReadNamespaceListeners(options, ns.inode, ns.pid, listeners, labelled)) {
        ++listeners_unread;
      }
      if (const std::size_t cut = CutSeries(labelled.counts, options.netns_max_series); cut > 0) {
        tally.series_skipped += cut;
        ++tally.series_namespaces;
      }
    }
    counts.namespaces.push_back(std::move(labelled));
  }
  if (!own_found) {
    counts.namespaces.push_back({.netns = own ? std::to_string(*own) : "",
                                 .container_id = {},
                                 .pod_uid = {},
                                 .counts = std::move(counts.own),
                                 .listeners = std::move(counts.own_listeners)});
  }
  if (options.listeners) KeepDiagSockets(discovery.namespaces);
  // The own namespace is always known, found through a process or not; so are those of the
  // processes whose link was refused, told apart by their tables, which count unreadable.
  // A namespace whose process exited during the scrape is neither read nor unreadable.
  const auto exited = static_cast<std::size_t>(
      std::count_if(failures.begin(), failures.end(), [](const Failure& f) { return f.exited; }));
  tally.discovered = discovery.namespaces.size() + discovery.hidden_namespaces + (own_found ? 0 : 1);
  // A namespace whose listeners could not be read is served, but counts unreadable, not read.
  tally.read = counts.namespaces.size() - listeners_unread;
  tally.unreadable = failures.size() - exited + discovery.hidden_namespaces + listeners_unread;
  tally.user_owned = discovery.user_owned;
  tally.over_limit = discovery.over_limit;
  Publish(options, tally);
  std::sort(counts.namespaces.begin(), counts.namespaces.end(), [](const NamespaceCounts& a, const NamespaceCounts& b) {
    return std::tie(a.container_id, a.netns, a.pod_uid) < std::tie(b.container_id, b.netns, b.pod_uid);
  });

  // Logged when a namespace becomes unreadable, and again only after it was read or gone.
  std::set<std::uint64_t> unreadable;
  std::lock_guard lock(unreadable_mu_);
  for (const Failure& f : failures) {
    unreadable.insert(f.inode);
    if (unreadable_.contains(f.inode)) continue;
    if (f.exited) {
      logging::Logf(logging::Level::kDebug, "network namespace {} left out: its process {} exited during the scrape",
                    f.inode, f.pid);
    } else {
      logging::Logf(logging::Level::kWarn, "network namespace {} left out: {}", f.inode, f.error);
    }
  }
  unreadable_ = std::move(unreadable);
}

void TCPConnectionDetailed::Publish(const ScrapeOptions& options, const NamespaceTally& tally) {
  constexpr auto relaxed = std::memory_order_relaxed;
  stats_->netns_discovered.store(static_cast<double>(tally.discovered), relaxed);
  stats_->netns_read.store(static_cast<double>(tally.read), relaxed);
  stats_->netns_unreadable.store(static_cast<double>(tally.unreadable), relaxed);
  stats_->netns_skipped_user_owned.store(static_cast<double>(tally.user_owned), relaxed);
  stats_->netns_skipped_limit.store(static_cast<double>(tally.over_limit), relaxed);
  stats_->netns_skipped_budget.store(static_cast<double>(tally.over_budget), relaxed);
  stats_->netns_series_skipped.store(static_cast<double>(tally.series_skipped), relaxed);

  using logging::Level;
  std::lock_guard lock(unreadable_mu_);
  // Whether bound `bound` begins to leave something out with this scrape.
  const auto begins = [&](std::size_t bound, std::size_t count) {
    const bool begun = count > 0 && !bounded_[bound];
    bounded_[bound] = count > 0;
    return begun;
  };
  // Anyone may make these: noted, not warned of.
  if (begins(0, tally.user_owned)) {
    logging::Logf(Level::kInfo,
                  "{} network namespaces owned by other user namespaces are not read "
                  "(--tcp.netns-user-owned reads them)",
                  tally.user_owned);
  }
  if (begins(1, tally.over_limit)) {
    logging::Logf(Level::kWarn, "{} network namespaces left out beyond --tcp.netns-max={}",
                  tally.over_limit, options.netns_max);
  }
  if (begins(2, tally.over_budget)) {
    logging::Logf(Level::kWarn, "{} network namespaces left out: the scrape had spent --tcp.netns-budget={}",
                  tally.over_budget, util::DurationText(options.netns_budget));
  }
  if (begins(3, tally.series_skipped)) {
    logging::Logf(Level::kWarn, "{} samples of {} network namespaces left out beyond --tcp.netns-max-series={}",
                  tally.series_skipped, tally.series_namespaces, options.netns_max_series);
  }
}

TCPConnectionDetailed::Counts TCPConnectionDetailed::CountEveryNamespace(const ScrapeOptions& options,
                                                                         sockets::CountSource& source,
                                                                         FirstSeen::TimePoint pass_time) {
  const std::optional<std::uint64_t> own = sockets::NetNamespaceOf(proc_root_, "self");
  // Each namespace's groups from one read: the own one as the daemon counts its own,
  // the others as CountOtherNamespace counts theirs.
  struct Read {
    TallyPass own_pass;
    std::map<std::uint64_t, TallyPass> others;
    std::vector<std::uint64_t> inodes;
    std::size_t rows = 0;
    std::size_t rows6 = 0;
    util::Status status;
    explicit Read(TallyPass::Connections counted) : own_pass(counted) {}
  };
  const auto read_all = [&] {
    auto read = std::make_unique<Read>(Counted(options));
    read->status = source.VisitNamespaces(
        options.tcp6, [&](std::uint64_t netns, sockets::Table table, const sockets::ConnEntry& entry, std::uint64_t n) {
          const bool v4 = table == sockets::Table::kTcp4;
          if (own == netns) {
            ++(v4 ? read->rows : read->rows6);
            v4 ? read->own_pass.Add(entry, n) : read->own_pass.AddUntracked(entry, n);
            return;
          }
          auto [it, added] = read->others.try_emplace(netns, TallyPass::UntrackedOnly{}, Counted(options));
          if (added) read->inodes.push_back(netns);
          it->second.AddUntracked(entry, n);
        });
    return read;
  };
  std::lock_guard lock(netns_mu_);
  std::unique_ptr<Read> read = read_all();
  sockets::NetNamespaceCache::Refreshed namespaces = netns_cache_.Refresh(read->inodes, PolicyOf(options));
  // A namespace seen for the first time may hold sockets from before the source saw it,
  // and one with a listener waiting for its port needs a walk to count it: walked, then
  // read again. One whose walk failed is incomplete, and walked again at every scrape.
  const std::vector<std::uint64_t> to_walk = source.NamespacesToWalk();
  std::set<std::uint64_t> incomplete;
  bool seeded = false;
  for (const sockets::NetNamespace& ns : namespaces.namespaces) {
    const bool found = std::any_of(namespaces.found.begin(), namespaces.found.end(),
                                   [&](const sockets::NetNamespace& f) { return f.inode == ns.inode; });
    const bool waiting = std::find(to_walk.begin(), to_walk.end(), ns.inode) != to_walk.end();
    const bool retry = incomplete_.contains(ns.inode);
    if (own == ns.inode || ns.left_out != sockets::LeftOut::kNone || (!found && !waiting && !retry)) continue;
    const std::string link = proc_root_ + "/" + std::to_string(ns.pid) + "/ns/net";
    if (auto st = source.SeedNamespace(ns.inode, link); !st) {
      if (!retry) {
        logging::Logf(logging::Level::kWarn,
                      "network namespace {} left out until its sockets from before are counted: {}", ns.inode,
                      st.error());
      }
      incomplete.insert(ns.inode);
    } else {
      seeded = true;
    }
  }
  incomplete_ = std::move(incomplete);
  if (seeded && read->status) read = read_all();
  if (!read->status) {
    stats_->read_errors_tcp.fetch_add(1, std::memory_order_relaxed);
    stats_->rows_tcp.store(kNoValue, std::memory_order_relaxed);
    stats_->rows_tcp6.store(kNoValue, std::memory_order_relaxed);
    stats_->success.store(0, std::memory_order_relaxed);
    logging::Logf(logging::Level::kError, "获取 TCP 连接失败: {}", read->status.error());
    return std::unexpected(std::move(read->status).error());
  }
  // Rows are a table's: the source read none.
  stats_->rows_tcp.store(kNoValue, std::memory_order_relaxed);
  stats_->rows_tcp6.store(kNoValue, std::memory_order_relaxed);
  stats_->success.store(source.Complete() ? 1 : 0, std::memory_order_relaxed);

  ScrapeCounts counts{.own = read->own_pass.Finish(firstSeen, pass_time),
                      .labelled = true,
                      .namespaces = {},
                      .listeners = options.listeners,
                      .own_listeners = {}};
  FilterPort(counts.own, options);
  NamespaceTally tally;
  // The source reads no table: no SYN_RECV rows, no half-open counts.
  sockets::ListenerTally own_listeners;
  AcceptedCounts accepted;
  auto* bpf = options.listeners ? dynamic_cast<ebpf::BpfSource*>(&source) : nullptr;
  if (bpf != nullptr) accepted = ReadAccepted(*bpf);
  if (options.listeners) counts.own_listeners = ReadOwnListeners(options, own_listeners);
  if (bpf != nullptr && own) SetAccepted(accepted, *own, counts.own_listeners);
  bool own_found = false;
  std::size_t listeners_unread = 0;
  for (const sockets::NetNamespace& ns : namespaces.namespaces) {
    if (ns.left_out != sockets::LeftOut::kNone) continue;
    NamespaceCounts labelled{.netns = std::to_string(ns.inode),
                             .container_id = ns.ids.container_id,
                             .pod_uid = ns.ids.pod_uid,
                             .counts = {},
                             .listeners = {}};
    if (own == ns.inode) {
      own_found = true;
      labelled.counts = std::move(counts.own);
      labelled.listeners = std::move(counts.own_listeners);
    } else if (incomplete_.contains(ns.inode)) {
      continue;
    } else {
      if (auto it = read->others.find(ns.inode); it != read->others.end()) {
        labelled.counts = it->second.FinishUntracked();
        FilterPort(labelled.counts, options);
        if (const std::size_t cut = CutSeries(labelled.counts, options.netns_max_series); cut > 0) {
          tally.series_skipped += cut;
          ++tally.series_namespaces;
        }
      }
      sockets::ListenerTally listeners;
      if (options.listeners && !ReadNamespaceListeners(options, ns.inode, ns.pid, listeners, labelled)) {
        ++listeners_unread;
      } else if (bpf != nullptr) {
        SetAccepted(accepted, ns.inode, labelled.listeners);
      }
    }
    counts.namespaces.push_back(std::move(labelled));
  }
  if (!own_found) {
    counts.namespaces.push_back({.netns = own ? std::to_string(*own) : "",
                                 .container_id = {},
                                 .pod_uid = {},
                                 .counts = std::move(counts.own),
                                 .listeners = std::move(counts.own_listeners)});
  }
  if (options.listeners) KeepDiagSockets(namespaces.namespaces);
  // Every namespace found and complete is counted; the incomplete ones, those of the
  // processes whose link was refused and those whose listeners could not be read (served,
  // but not whole) are unreadable.
  tally.discovered = namespaces.namespaces.size() + namespaces.hidden_namespaces + (own_found ? 0 : 1);
  tally.read = counts.namespaces.size() - listeners_unread;
  tally.unreadable = incomplete_.size() + namespaces.hidden_namespaces + listeners_unread;
  tally.user_owned = namespaces.user_owned;
  tally.over_limit = namespaces.over_limit;
  Publish(options, tally);
  std::sort(counts.namespaces.begin(), counts.namespaces.end(), [](const NamespaceCounts& a, const NamespaceCounts& b) {
    return std::tie(a.container_id, a.netns, a.pod_uid) < std::tie(b.container_id, b.netns, b.pod_uid);
  });
  return counts;
}

void TCPConnectionDetailed::Describe(const prom::DescSink& sink) { sink(base_->desc); }

}  // namespace conntally::metrics
