#include "metrics/connection_metric.h"

#include "logging/log.h"
#include "metrics/tally.h"
#include "sockets/table.h"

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

TCPConnectionDetailed::TCPConnectionDetailed(std::shared_ptr<baseMetrics> base, std::string proc_root)
    : base_(std::move(base)), proc_root_(std::move(proc_root)) {}

std::shared_ptr<TCPConnectionDetailed> NewTCPConnectionDetailed(std::string proc_root) {
  return std::make_shared<TCPConnectionDetailed>(
      NewMetrics("netstat_tcp_longterm_connections_total",
                 "TCP connections that are established for a minimal duration", {"port", "tcp_version"}),
      std::move(proc_root));
}

void TCPConnectionDetailed::Collect(const prom::MetricSink& sink) {
  // The rows are counted as they are decoded; none is kept.
  const FirstSeen::TimePoint pass_time = FirstSeen::Clock::now();
  TallyPass pass;
  auto rows = sockets::readTCP4Table(proc_root_, [&](const sockets::ConnEntry& entry) {
    pass.Add(entry);
    return false;
  });
  if (!rows) {
    logging::Logf(logging::Level::kError, "获取 TCP 连接失败: {}", rows.error());
    return;
  }
  // In the order the registry serves them, which spares it a sort.
  for (const PortCount& c : pass.Finish(firstSeen, pass_time)) {
    base_->collect(sink, {std::to_string(c.port), "4"}, static_cast<double>(c.count));
  }
}

void TCPConnectionDetailed::Describe(const prom::DescSink& sink) { sink(base_->desc); }

}  // namespace conntally::metrics
