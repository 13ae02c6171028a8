// TCPConnectionDetailed: the daemon's one metric, the ESTABLISHED IPv4 connections per
// local port, read afresh from the kernel's socket table for every scrape: from a read
// begun after the scrape came, shared by the scrapes that came while the read before it
// was at work.
//
//   netstat_tcp_longterm_connections_total{port="443",tcp_version="4"} 2
//
// Keeps no state between scrapes apart from the shared first-seen table; safe to collect
// from several scrapes at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "metrics/tally.h"
#include "prom/desc.h"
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

// Sends one gauge sample of `base` per port, labelled port="<n>" and tcp_version="4",
// in the order given (a pass's order, the one the registry serves).
void SendPortCounts(const baseMetrics& base, std::span<const PortCount> counts, const prom::MetricSink& sink);

class TCPConnectionDetailed final : public Metric {
 public:
  // Reads "<proc_root>/net/tcp"; "/proc" outside tests.
  explicit TCPConnectionDetailed(std::shared_ptr<baseMetrics> base, std::string proc_root = "/proc");

  void Collect(const prom::MetricSink& sink) override;
  void Describe(const prom::DescSink& sink) override;

 private:
  using Counts = util::Result<std::vector<PortCount>>;

  std::shared_ptr<baseMetrics> base_;
  std::string proc_root_;
  // One read of the table serves every scrape that came while the read before it was at
  // work: each scrape still gets a table read begun after it came, but a crowd of scrapes
  // (several Prometheus servers, a load test) costs one read at a time, not one each.
  util::SharedRun<Counts> reads_;
};

std::shared_ptr<TCPConnectionDetailed> NewTCPConnectionDetailed(std::string proc_root = "/proc");

}  // namespace conntally::metrics
