/*
 * Checks what `ExporterCollector` serves by registering it in a fresh registry, gathering and
 * encoding only the sample lines, then comparing the text. One test walks through the states:
 * counters at zero before any work, gauges once their figures are set, and the web and eBPF
 * families appearing and disappearing with their functions. The expected strings list families,
 * and the labels within each sample, in name order, as the gathered body comes out.
 */
#include "server/exporter_metrics.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "prom/registry.h"
#include "prom/text_format.h"

namespace conntally::server {
namespace {

// The sample lines of the gathered body, without HELP and TYPE.
std::string Samples(ExporterSources sources) {
  // A new registry per call, so each `Samples` reflects only the sources passed in.
  prom::Registry registry;
  EXPECT_TRUE(registry.Register(std::make_shared<ExporterCollector>(std::move(sources))).has_value());
  auto families = registry.Gather();
  EXPECT_TRUE(families.has_value()) << families.error().Text();
  std::string out;
  // Encodes samples 0 to `samples.size()` of every family, with no HELP or TYPE lines.
  for (const auto& f : *families) prom::EncodeTextSamples(f, 0, f.samples.size(), &out);
  return out;
}

TEST(ExporterCollectorTest, ServesCountersFromStartAndGaugesOnceTheyHaveAValue) {
  metrics::ScrapeStats scrape;
  metrics::MonitorStats monitor;
  RequestCounts requests;
  // Fresh stats give every gauge no value yet. The empty `web_config` and `ebpf_missed` functions
  // drop those families.
  const ExporterSources sources{.version = "1.2.3",
                                .revision = "abc",
                                .scrape = &scrape,
                                .monitor = &monitor,
                                .requests = &requests,
                                .log_records_dropped = [] { return std::uint64_t{0}; },
                                .web_config = {},
                                .ebpf_missed = {}};
  // Only counters and the two info gauges show. The metrics 200 line at 0 comes from the
  // collector's fallback, since no request was counted.
  EXPECT_EQ(Samples(sources),
            "conn_tally_build_info{revision=\"abc\",version=\"1.2.3\"} 1\n"
            "conn_tally_http_requests_total{code=\"200\",handler=\"metrics\"} 0\n"
            "conn_tally_log_records_dropped_total 0\n"
            "conn_tally_monitor_scans_total 0\n"
            "conn_tally_source_info{source=\"proc\"} 1\n"
            "conn_tally_table_read_errors_total{reader=\"monitor\",table=\"tcp\"} 0\n"
            "conn_tally_table_read_errors_total{reader=\"monitor\",table=\"tcp6\"} 0\n"
            "conn_tally_table_read_errors_total{reader=\"scrape\",table=\"tcp\"} 0\n"
            "conn_tally_table_read_errors_total{reader=\"scrape\",table=\"tcp6\"} 0\n");

  scrape.duration_seconds = 0.25;
  scrape.rows_tcp = 12;
  scrape.success = 0;
  scrape.series = 40;
  scrape.netns_discovered = 3;
  scrape.netns_read = 2;
  scrape.netns_unreadable = 1;
  scrape.netns_skipped_user_owned = 4;
  // Set to zero explicitly, so the limit and budget series appear with 0: zero is a value, unlike
  // the untouched gauges.
  scrape.netns_skipped_limit = 0;
  scrape.netns_skipped_budget = 0;
  scrape.netns_series_skipped = 9;
  // `rows_tcp6` is never set, so the expected body below has `table_rows` for tcp only.
  scrape.read_errors_tcp6 = 3;
  monitor.scan_duration_seconds = 0.5;
  monitor.interval_seconds = 4.5;
  monitor.scans = 7;
  requests.Add(RouteKind::kMetrics, 200);
  requests.Add(RouteKind::kMetrics, 200);
  requests.Add(RouteKind::kHealthz, 429);
  // With 999 not counted, three request series remain: metrics 200 twice, healthz 429 and other
  // 401.
  requests.Add(RouteKind::kOther, 401);
  requests.Add(RouteKind::kOther, 999);  // not a status: not counted
  // The copy keeps the same stats and request pointers, so the figures set above show through it.
  ExporterSources more = sources;
  more.source = "ebpf";
  more.log_records_dropped = [] { return std::uint64_t{5}; };
  more.web_config = [] {
    // The timestamps come out in the text format as `1.7e+09` and `1.8e+09`.
    return std::optional<web::WatcherStats>(web::WatcherStats{false, 1700000000, 1800000000});
  };
  // The metrics 200 series appears once, with 2: it came from `ForEach`, so the zero fallback is
  // not added.
  EXPECT_EQ(Samples(more),
            "conn_tally_build_info{revision=\"abc\",version=\"1.2.3\"} 1\n"
            "conn_tally_http_requests_total{code=\"200\",handler=\"metrics\"} 2\n"
            "conn_tally_http_requests_total{code=\"401\",handler=\"other\"} 1\n"
            "conn_tally_http_requests_total{code=\"429\",handler=\"healthz\"} 1\n"
            "conn_tally_log_records_dropped_total 5\n"
            "conn_tally_monitor_interval_seconds 4.5\n"
            "conn_tally_monitor_scan_duration_seconds 0.5\n"
            "conn_tally_monitor_scans_total 7\n"
            "conn_tally_netns_discovered 3\n"
            "conn_tally_netns_read 2\n"
            "conn_tally_netns_series_skipped 9\n"
            "conn_tally_netns_skipped{reason=\"budget\"} 0\n"
            "conn_tally_netns_skipped{reason=\"limit\"} 0\n"
            "conn_tally_netns_skipped{reason=\"user_namespace\"} 4\n"
            "conn_tally_netns_unreadable 1\n"
            "conn_tally_scrape_duration_seconds 0.25\n"
            "conn_tally_scrape_success{source=\"ebpf\"} 0\n"
            "conn_tally_series 40\n"
            "conn_tally_source_info{source=\"ebpf\"} 1\n"
            "conn_tally_table_read_errors_total{reader=\"monitor\",table=\"tcp\"} 0\n"
            "conn_tally_table_read_errors_total{reader=\"monitor\",table=\"tcp6\"} 0\n"
            "conn_tally_table_read_errors_total{reader=\"scrape\",table=\"tcp\"} 0\n"
            "conn_tally_table_read_errors_total{reader=\"scrape\",table=\"tcp6\"} 3\n"
            "conn_tally_table_rows{table=\"tcp\"} 12\n"
            "conn_tally_tls_certificate_not_after_timestamp_seconds 1.8e+09\n"
            "conn_tally_web_config_last_reload_success_timestamp_seconds 1.7e+09\n"
            "conn_tally_web_config_last_reload_successful 0\n");

  // With the eBPF source: its reasons and repairs, at zero from the start.
  ExporterSources ebpf = sources;
  // Designated initialisers leave the other counters at 0, and those are expected to be served
  // too.
  ebpf.ebpf_missed = [] {
    return std::optional<EbpfMissedEvents>(EbpfMissedEvents{.map_full = 2, .repairs = 3, .repaired_removed = 4});
  };
  // `find` on a contiguous block checks these lines and their order without spelling out the whole
  // body.
  EXPECT_NE(Samples(ebpf).find("conn_tally_ebpf_repaired_sockets_total{change=\"added\"} 0\n"
                               "conn_tally_ebpf_repaired_sockets_total{change=\"removed\"} 4\n"
                               "conn_tally_ebpf_repairs_total 3\n"),
            std::string::npos);
  EXPECT_NE(Samples(ebpf).find("conn_tally_ebpf_missed_events_total{reason=\"busy\"} 0\n"
                               "conn_tally_ebpf_missed_events_total{reason=\"map_full\"} 2\n"
                               "conn_tally_ebpf_missed_events_total{reason=\"no_memory\"} 0\n"
                               "conn_tally_ebpf_missed_events_total{reason=\"recursion\"} 0\n"
                               "conn_tally_ebpf_missed_events_total{reason=\"waiting_listeners_full\"} 0\n"),
            std::string::npos);
  // Without it (the source not opened): no such family.
  ebpf.ebpf_missed = [] { return std::optional<EbpfMissedEvents>(); };
  // `ebpf` keeps `source = "proc"`, so any `ebpf` in the body could only come from the eBPF
  // families.
  EXPECT_EQ(Samples(ebpf).find("ebpf"), std::string::npos);

  // A watcher with nothing to report, and no certificate: those families are left out.
  more.web_config = [] { return std::optional<web::WatcherStats>(web::WatcherStats{true, 1700000000, std::nullopt}); };
  // Reload success is true, so the gauge is 1, while the missing certificate drops only its own
  // family.
  const std::string body = Samples(more);
  EXPECT_NE(body.find("conn_tally_web_config_last_reload_successful 1\n"), std::string::npos);
  EXPECT_EQ(body.find("certificate"), std::string::npos);
  more.web_config = [] { return std::optional<web::WatcherStats>(); };
  // No stats at all drops both `web_config` gauges.
  EXPECT_EQ(Samples(more).find("web_config"), std::string::npos);
}

}  // namespace
}  // namespace conntally::server
