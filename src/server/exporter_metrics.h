// ExporterCollector: the exporter's metrics about itself, read at every scrape from the
// plain counters and figures that each part of the daemon keeps of its own work:
//
//   conn_tally_build_info{version,revision}                    gauge 1
//   conn_tally_source_info{source}                             gauge 1: "proc" or "ebpf"
//   conn_tally_scrape_success{source}                          gauge 1 or 0, the last read
//   conn_tally_scrape_duration_seconds                         gauge, from the scrape's read
//   conn_tally_series                                          gauge, samples the last scrape served
//   conn_tally_table_rows{table}                               gauge, per table last read
//   conn_tally_netns_discovered                                gauge  } with
//   conn_tally_netns_read                                      gauge  } tcp.all-netns,
//   conn_tally_netns_unreadable                                gauge  } the last scrape
//   conn_tally_netns_skipped{reason}                           gauge  }
//   conn_tally_netns_series_skipped                            gauge  }
//   conn_tally_table_read_errors_total{table,reader}           counter
//   conn_tally_monitor_scan_duration_seconds                   gauge, the last tick
//   conn_tally_monitor_interval_seconds                        gauge, the current period
//   conn_tally_monitor_scans_total                             counter
//   conn_tally_http_requests_total{handler,code}               counter
//   conn_tally_log_records_dropped_total                       counter
//   conn_tally_web_config_last_reload_successful               gauge 1 or 0   } with a web
//   conn_tally_web_config_last_reload_success_timestamp_seconds gauge         } configuration
//   conn_tally_tls_certificate_not_after_timestamp_seconds     gauge          } file
//   conn_tally_ebpf_missed_events_total{reason}                counter } with
//   conn_tally_ebpf_repairs_total                              counter } --tcp.source=
//   conn_tally_ebpf_repaired_sockets_total{change}             counter } ebpf
//
// The reasons of conn_tally_netns_skipped are "user_namespace", "limit" and "budget".
// The reasons of conn_tally_ebpf_missed_events_total are "map_full", "no_memory",
// "recursion", "busy" and "waiting_listeners_full" (see ebpf::MissedEvents), the changes of
// conn_tally_ebpf_repaired_sockets_total "removed" and "added", each served from the start
// at zero.
//
// Counters are served from start, at zero until something is counted, except the request
// counter, whose series appear with their first reply (the metrics route's 200 is served
// from start; each count is read once, so a series is never served twice). A gauge with
// no value yet (no tick or scrape so far, a table not read, no web configuration, no
// certificate, no namespaces counted) is left out. New figures are added as one more
// descriptor and one more Send step in Collect.
//
// The collector only reads; what it reads must outlive it. Safe to collect from several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/self_stats.h"
#include "prom/collector.h"
#include "server/request_counts.h"
#include "web/watcher.h"

namespace conntally::server {

// State changes the eBPF counts could not follow, by reason, and what the walks that
// recount them did.
struct EbpfMissedEvents {
  std::uint64_t map_full = 0;
  std::uint64_t no_memory = 0;
  std::uint64_t recursion = 0;
  std::uint64_t busy = 0;
  std::uint64_t waiting_listeners_full = 0;
  std::uint64_t repairs = 0;
  std::uint64_t repaired_removed = 0;
  std::uint64_t repaired_added = 0;
};

struct ExporterSources {
  std::string version;
  std::string revision = "unknown";
  std::string source = "proc";  // where the scrapes get their counts
  const metrics::ScrapeStats* scrape = &metrics::scrapeStats;
  const metrics::MonitorStats* monitor = &metrics::monitorStats;
  const RequestCounts* requests = nullptr;               // null: no request counter
  std::function<std::uint64_t()> log_records_dropped;    // null: no drop counter
  std::function<std::optional<web::WatcherStats>()> web_config;  // null or empty: no web families
  std::function<std::optional<EbpfMissedEvents>()> ebpf_missed;  // null or empty: no eBPF family
};

class ExporterCollector final : public prom::Collector {
 public:
  explicit ExporterCollector(ExporterSources sources);

  void Describe(const prom::DescSink& sink) override;
  void Collect(const prom::MetricSink& sink) override;

 private:
  struct Descs;
  ExporterSources sources_;
  std::shared_ptr<const Descs> descs_;
};

}  // namespace conntally::server
