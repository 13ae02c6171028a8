#include "metrics/connection_metric.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "logging/log.h"
#include "metrics/tally.h"
#include "sockets/count_source.h"
#include "sockets/net_namespaces.h"
#include "sockets/table.h"
#include "util/object_pool.h"

namespace conntally::metrics {
namespace {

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
// daemon counts its own, without the first-seen table. `tcp6`: the IPv6 table too.
util::Result<std::vector<PortCount>> CountOtherNamespace(const std::string& root, const ScrapeOptions& options,
                                                         bool tcp6) {
  TallyPass pass(TallyPass::UntrackedOnly{}, Counted(options));
  const auto add = [&](const sockets::ConnEntry& entry) {
    pass.AddUntracked(entry);
    return false;
  };
  if (auto rows = sockets::readTCP4Table(root, add); !rows) return std::unexpected(std::move(rows).error());
  if (tcp6) {
    if (auto rows = sockets::readTCP6Table(root, add); !rows) return std::unexpected(std::move(rows).error());
  }
  std::vector<PortCount> counts = pass.FinishUntracked();
  FilterPort(counts, options);
  return counts;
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
    const sockets::GroupVisitor visit4 = [&](const sockets::ConnEntry& entry, std::uint64_t n) {
      ++rows_read;
      pass.Add(entry, n);
    };
    // The first-seen table does not follow the IPv6 table's endpoints: with the option on,
    // the table and the debug lines go exactly as with it off.
    const sockets::GroupVisitor visit6 = [&](const sockets::ConnEntry& entry, std::uint64_t n) {
      ++rows6_read;
      pass.AddUntracked(entry, n);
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
    ScrapeCounts counts{.own = std::move(own), .labelled = false, .namespaces = {}};
    // Where the IPv6 table could not be read, no namespace has one.
    if (options.all_netns) CountNamespaces(options, tcp6_read, counts);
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
  } else {
    SendPortCounts(*base_, (*counts)->own, sink);
  }
}

void TCPConnectionDetailed::CountNamespaces(const ScrapeOptions& options, bool tcp6, ScrapeCounts& counts) {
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
  sockets::Discovery discovery = sockets::DiscoverNetNamespaces(proc_root_);
  for (sockets::NetNamespace& ns : discovery.namespaces) {
    NamespaceCounts labelled{.netns = std::to_string(ns.inode),
                             .container_id = std::move(ns.ids.container_id),
                             .pod_uid = std::move(ns.ids.pod_uid),
                             .counts = {}};
    if (own == ns.inode) {
      own_found = true;
      labelled.counts = std::move(counts.own);
    } else {
      std::string root = proc_root_;
      root += '/';
      root += std::to_string(ns.pid);
      auto read = CountOtherNamespace(root, options, tcp6);
      // The process may have exited (its PID perhaps reused) or moved to another namespace
      // since it was found: then the tables read, if any, may not be this namespace's.
      const bool exited = sockets::NetNamespaceOf(proc_root_, std::to_string(ns.pid)) != ns.inode;
      if (!read || exited) {
        failures.push_back({ns.inode, ns.pid, read ? util::Error() : std::move(read).error(), exited});
        continue;
      }
      labelled.counts = std::move(*read);
    }
    counts.namespaces.push_back(std::move(labelled));
  }
  if (!own_found) {
    counts.namespaces.push_back(
        {.netns = own ? std::to_string(*own) : "", .container_id = {}, .pod_uid = {}, .counts = std::move(counts.own)});
  }
  // The own namespace is always known, found through a process or not. A namespace whose
  // process exited during the scrape is neither read nor unreadable.
  const auto exited = static_cast<std::size_t>(
      std::count_if(failures.begin(), failures.end(), [](const Failure& f) { return f.exited; }));
  stats_->netns_discovered.store(static_cast<double>(discovery.namespaces.size() + (own_found ? 0 : 1)),
                                 std::memory_order_relaxed);
  stats_->netns_read.store(static_cast<double>(counts.namespaces.size()), std::memory_order_relaxed);
  stats_->netns_unreadable.store(static_cast<double>(failures.size() - exited + discovery.hidden_namespaces),
                                 std::memory_order_relaxed);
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
  sockets::NetNamespaceCache::Refreshed namespaces = netns_cache_.Refresh(read->inodes);
  // A namespace seen for the first time may hold sockets from before the source saw it,
  // and one with a listener waiting for its port needs a walk to count it: walked, then
  // read again.
  const std::vector<std::uint64_t> to_walk = source.NamespacesToWalk();
  bool seeded = false;
  for (const sockets::NetNamespace& ns : namespaces.namespaces) {
    const bool found = std::any_of(namespaces.found.begin(), namespaces.found.end(),
                                   [&](const sockets::NetNamespace& f) { return f.inode == ns.inode; });
    const bool waiting = std::find(to_walk.begin(), to_walk.end(), ns.inode) != to_walk.end();
    if (own == ns.inode || (!found && !waiting)) continue;
    const std::string link = proc_root_ + "/" + std::to_string(ns.pid) + "/ns/net";
    if (auto st = source.SeedNamespace(ns.inode, link); !st) {
      logging::Logf(logging::Level::kWarn, "network namespace {}: its sockets from before are left out: {}", ns.inode,
                    st.error());
    }
    seeded = true;
  }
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

  ScrapeCounts counts{.own = read->own_pass.Finish(firstSeen, pass_time), .labelled = true, .namespaces = {}};
  FilterPort(counts.own, options);
  bool own_found = false;
  for (const sockets::NetNamespace& ns : namespaces.namespaces) {
    NamespaceCounts labelled{
        .netns = std::to_string(ns.inode), .container_id = ns.ids.container_id, .pod_uid = ns.ids.pod_uid, .counts = {}};
    if (own == ns.inode) {
      own_found = true;
      labelled.counts = std::move(counts.own);
    } else if (auto it = read->others.find(ns.inode); it != read->others.end()) {
      labelled.counts = it->second.FinishUntracked();
      FilterPort(labelled.counts, options);
    }
    counts.namespaces.push_back(std::move(labelled));
  }
  if (!own_found) {
    counts.namespaces.push_back(
        {.netns = own ? std::to_string(*own) : "", .container_id = {}, .pod_uid = {}, .counts = std::move(counts.own)});
  }
  // Every namespace found is counted: none is unreadable.
  stats_->netns_discovered.store(static_cast<double>(counts.namespaces.size()), std::memory_order_relaxed);
  stats_->netns_read.store(static_cast<double>(counts.namespaces.size()), std::memory_order_relaxed);
  stats_->netns_unreadable.store(0, std::memory_order_relaxed);
  std::sort(counts.namespaces.begin(), counts.namespaces.end(), [](const NamespaceCounts& a, const NamespaceCounts& b) {
    return std::tie(a.container_id, a.netns, a.pod_uid) < std::tie(b.container_id, b.netns, b.pod_uid);
  });
  return counts;
}

void TCPConnectionDetailed::Describe(const prom::DescSink& sink) { sink(base_->desc); }

}  // namespace conntally::metrics
