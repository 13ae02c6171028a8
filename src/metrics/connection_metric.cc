#include "metrics/connection_metric.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "logging/log.h"
#include "metrics/tally.h"
#include "sockets/count_source.h"
#include "util/object_pool.h"

namespace conntally::metrics {

void baseMetrics::collect(const prom::MetricSink& sink, std::vector<std::string> label_values, double value) const {
  sink(prom::MustNewConstMetric(desc, std::move(label_values), value));
}

std::shared_ptr<baseMetrics> NewMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  auto base = std::make_shared<baseMetrics>();
  base->desc = prom::NewDesc(std::move(name), std::move(help), labels, prom::MetricType::kGauge);
  base->labels = std::move(labels);
  return base;
}

void SendPortCounts(const baseMetrics& base, std::span<const PortCount> counts, const prom::MetricSink& sink) {
  // One batch for all ports, its buffers kept for a later scrape.
  static auto* const pool = new util::ObjectPool<prom::SampleBatch>(
      2, [desc = base.desc] { return std::make_unique<prom::SampleBatch>(desc); });
  auto lease = pool->Take();
  prom::SampleBatch& batch = *lease;
  batch.Reset(base.desc);
  batch.Reserve(counts.size(), counts.size() * 6);
  char digits[8];
  for (const PortCount& c : counts) {
    const auto end = std::to_chars(digits, digits + sizeof digits, c.port).ptr;
    batch.Add({std::string_view(digits, static_cast<std::size_t>(end - digits)), c.version == 6 ? "6" : "4"},
              static_cast<double>(c.count));
  }
  sink.Send(batch);
}

TCPConnectionDetailed::TCPConnectionDetailed(std::shared_ptr<baseMetrics> base, std::string proc_root,
                                             ScrapeOptionsSource options)
    : base_(std::move(base)), proc_tables_(std::move(proc_root)), options_(std::move(options)) {}

std::shared_ptr<TCPConnectionDetailed> NewTCPConnectionDetailed(std::string proc_root, ScrapeOptionsSource options) {
  return std::make_shared<TCPConnectionDetailed>(
      NewMetrics("netstat_tcp_longterm_connections_total",
                 "TCP connections that are established for a minimal duration", {"port", "tcp_version"}),
      std::move(proc_root), std::move(options));
}

void TCPConnectionDetailed::Collect(const prom::MetricSink& sink) {
  // Scrapes that come while the table is being read share the next read (see reads_).
  const std::shared_ptr<const Counts> counts = reads_.Get([this]() -> Counts {
    const ScrapeOptions options = options_();
    // The rows are counted as they are decoded; none is kept.
    const FirstSeen::TimePoint pass_time = FirstSeen::Clock::now();
    sockets::CountSource& source = options.source ? *options.source : proc_tables_;
    TallyPass pass(options.inbound_only ? TallyPass::Connections::kInbound : TallyPass::Connections::kAll);
    auto rows = source.Visit(sockets::Table::kTcp4,
                             [&](const sockets::ConnEntry& entry, std::uint64_t n) { pass.Add(entry, n); });
    if (!rows) {
      logging::Logf(logging::Level::kError, "获取 TCP 连接失败: {}", rows.error());
      return std::unexpected(std::move(rows).error());
    }
    if (options.tcp6) {
      // The first-seen table does not follow this table's endpoints: with the option on,
      // the table and the debug lines go exactly as with it off.
      auto rows6 = source.Visit(sockets::Table::kTcp6, [&](const sockets::ConnEntry& entry, std::uint64_t n) {
        pass.AddUntracked(entry, n);
      });
      if (!rows6) {
        // The IPv4 samples are still served (a kernel without IPv6 has no such table).
        logging::Logf(logging::Level::kError, "获取 TCP 连接失败: {}", rows6.error());
        pass.DropUntracked();
      }
    }
    std::vector<PortCount> counts = pass.Finish(firstSeen, pass_time);
    // Outside 1..65535 (-1, or 0 before the options are parsed) every port is served.
    if (options.port >= 1 && options.port <= 65535) {
      std::erase_if(counts, [&](const PortCount& c) { return c.port != options.port; });
    }
    return counts;
  });
  // A failed read sends nothing; its error was logged by the scrape that made the read.
  if (counts == nullptr || !counts->has_value()) return;
  // In the order the registry serves them, which spares it a sort.
  SendPortCounts(*base_, **counts, sink);
}

void TCPConnectionDetailed::Describe(const prom::DescSink& sink) { sink(base_->desc); }

}  // namespace conntally::metrics
