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
// Keeps no state between scrapes apart from the shared first-seen table; safe to collect
// from several scrapes at once.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "metrics/tally.h"
#include "metrics/tcp_options.h"
#include "prom/desc.h"
#include "sockets/count_source.h"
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

// Sends one gauge sample of `base` per count, labelled port="<n>" and tcp_version="4" or
// "6", in the order given (a pass's order, the one the registry serves).
void SendPortCounts(const baseMetrics& base, std::span<const PortCount> counts, const prom::MetricSink& sink);

// Where a scrape's options come from: the parsed command line outside tests.
using ScrapeOptionsSource = std::function<ScrapeOptions()>;

class TCPConnectionDetailed final : public Metric {
 public:
  // Reads "<proc_root>/net/tcp" (and "<proc_root>/net/tcp6"); "/proc" outside tests. The
  // options are asked for at every scrape; when they name a source, the scrape counts
  // what it hands out instead of reading the tables.
  explicit TCPConnectionDetailed(std::shared_ptr<baseMetrics> base, std::string proc_root = "/proc",
                                 ScrapeOptionsSource options = ScrapeOptionsFromFlags);

  void Collect(const prom::MetricSink& sink) override;
  void Describe(const prom::DescSink& sink) override;

 private:
  using Counts = util::Result<std::vector<PortCount>>;

  std::shared_ptr<baseMetrics> base_;
  sockets::TableSource proc_tables_;  // unless the options name another source
  ScrapeOptionsSource options_;
  // One read of the table serves every scrape that came while the read before it was at
  // work: each scrape still gets a table read begun after it came, but a crowd of scrapes
  // (several Prometheus servers, a load test) costs one read at a time, not one each.
  util::SharedRun<Counts> reads_;
};

std::shared_ptr<TCPConnectionDetailed> NewTCPConnectionDetailed(std::string proc_root = "/proc",
                                                                ScrapeOptionsSource options = ScrapeOptionsFromFlags);

}  // namespace conntally::metrics
