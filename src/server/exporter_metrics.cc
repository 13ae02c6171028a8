/*
 * Publishes the exporter's metrics about its own work: at each scrape it reads the figures other
 * parts of the daemon keep and sends them as constant samples. The descriptors are built once per
 * collector in `Descs`. `Describe` announces all of them, whatever sources are configured.
 * `Collect` goes through the sources in `ExporterSources` one block at a time. A null pointer, an
 * empty function or an empty optional skips that block's families, and a NaN gauge skips that one
 * sample. Counters are sent even at zero, so their series exist from the first scrape.
 */
#include "server/exporter_metrics.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace conntally::server {

using prom::MetricType;
using prom::NewDesc;

// Label values in `Collect` are given in the order of these label names: `{"tcp", "scrape"}` for
// `read_errors` becomes `table="tcp"`, `reader="scrape"`. Changing the order of names here
// silently swaps what the values mean.
struct ExporterCollector::Descs {
  using D = std::shared_ptr<const prom::Desc>;
  D build_info = NewDesc("conn_tally_build_info",
                         "A metric with a constant '1' value labeled by version and revision from which conn_tally was "
                         "built.",
                         {"version", "revision"}, MetricType::kGauge);
  D source_info = NewDesc("conn_tally_source_info",
                          "A metric with a constant '1' value labeled by where the scrapes get their counts: proc "
                          "(the socket tables) or ebpf.",
                          {"source"}, MetricType::kGauge);
  D scrape_success = NewDesc("conn_tally_scrape_success",
                             "Whether the last scrape read every socket table it asked for (1) or not (0).",
                             {"source"}, MetricType::kGauge);
  D series = NewDesc("conn_tally_series", "Samples the last scrape served, of every family.", {},
                     MetricType::kGauge);
  D netns_discovered = NewDesc("conn_tally_netns_discovered",
                               "Network namespaces the last scrape found through their processes: named by their "
                               "links, or told apart by their tables where the links are refused.",
                               {},
                               MetricType::kGauge);
  D netns_read = NewDesc("conn_tally_netns_read", "Network namespaces the last scrape read and served.", {},
                         MetricType::kGauge);
  D netns_unreadable = NewDesc("conn_tally_netns_unreadable",
                               "Network namespaces the last scrape left out: found but unreadable, or of processes "
                               "whose namespace could not be named.",
                               {}, MetricType::kGauge);
  D netns_skipped = NewDesc("conn_tally_netns_skipped",
                            "Network namespaces the last scrape found but did not read, by the bound that left them "
                            "out: user_namespace (owned by another user namespace), limit (beyond --tcp.netns-max) or "
                            "budget (after --tcp.netns-budget).",
                            {"reason"}, MetricType::kGauge);
  D netns_series_skipped = NewDesc("conn_tally_netns_series_skipped",
                                   "Samples of the namespaces the last scrape read that it left out beyond "
                                   "--tcp.netns-max-series.",
                                   {}, MetricType::kGauge);
  D scrape_duration = NewDesc("conn_tally_scrape_duration_seconds",
                              "Seconds the socket table reads and tally of the last scrape took.", {},
                              MetricType::kGauge);
  D table_rows = NewDesc("conn_tally_table_rows", "Rows the last scrape read from each socket table.", {"table"},
                         MetricType::kGauge);
  D read_errors = NewDesc("conn_tally_table_read_errors_total", "Total number of failed socket table reads.",
                          {"table", "reader"}, MetricType::kCounter);
  D monitor_scan = NewDesc("conn_tally_monitor_scan_duration_seconds",
                           "Seconds the connection monitor's last scan took.", {}, MetricType::kGauge);
  D monitor_interval = NewDesc("conn_tally_monitor_interval_seconds",
                               "Seconds between the starts of the connection monitor's scans, stretched on busy "
                               "hosts.",
                               {}, MetricType::kGauge);
  D monitor_scans = NewDesc("conn_tally_monitor_scans_total", "Total number of connection monitor scans.", {},
                            MetricType::kCounter);
  D http_requests = NewDesc("conn_tally_http_requests_total", "Total number of HTTP requests by handler and status code.",
                            {"handler", "code"}, MetricType::kCounter);
  D log_dropped = NewDesc("conn_tally_log_records_dropped_total",
                          "Total number of log records that could not be written.", {}, MetricType::kCounter);
  D reload_ok = NewDesc("conn_tally_web_config_last_reload_successful",
                        "Whether the last web configuration reload attempt was successful.", {}, MetricType::kGauge);
  D reload_time = NewDesc("conn_tally_web_config_last_reload_success_timestamp_seconds",
                          "Timestamp of the last successful web configuration reload.", {}, MetricType::kGauge);
  D cert_end = NewDesc("conn_tally_tls_certificate_not_after_timestamp_seconds",
                       "Timestamp at which the served TLS certificate expires.", {}, MetricType::kGauge);
  D ebpf_missed = NewDesc("conn_tally_ebpf_missed_events_total",
                          "Total number of socket state changes the eBPF counts could not follow, by reason; the "
                          "next walk of the namespace concerned counts its sockets again.",
                          {"reason"}, MetricType::kCounter);
  D ebpf_repairs = NewDesc("conn_tally_ebpf_repairs_total",
                           "Total number of walks that recounted a network namespace's sockets after its first.", {},
                           MetricType::kCounter);
  D ebpf_repaired = NewDesc("conn_tally_ebpf_repaired_sockets_total",
                            "Total number of sockets the walks corrected in the eBPF counts: removed (counted but "
                            "gone) or added (there but not counted).",
                            {"change"}, MetricType::kCounter);

  // Every descriptor that `Describe` announces. A new field must be added here as well, or it is
  // built but never announced.
  std::vector<D> All() const {
    return {build_info,       source_info,   scrape_success, series,        netns_discovered, netns_read,
            netns_unreadable, netns_skipped, netns_series_skipped, scrape_duration, table_rows, read_errors,
            monitor_scan,     monitor_interval, monitor_scans, http_requests, log_dropped, reload_ok,
            reload_time,      cert_end,      ebpf_missed,      ebpf_repairs,  ebpf_repaired};
  }
};

namespace {

// Gauges use NaN as "no value yet", so a NaN leaves the sample out. Zero is a value and is sent:
// `netns_skipped_limit = 0` gives `conn_tally_netns_skipped{reason="limit"} 0`.
void SendGauge(const prom::MetricSink& sink, const std::shared_ptr<const prom::Desc>& desc,
               std::vector<std::string> labels, double value) {
  if (std::isnan(value)) return;  // no value yet
  sink(prom::MustNewConstMetric(desc, std::move(labels), value));
}

}  // namespace

// Each collector builds its own descriptors, and `sources_` keeps the pointers and functions it
// will read on every `Collect`.
ExporterCollector::ExporterCollector(ExporterSources sources)
    : sources_(std::move(sources)), descs_(std::make_shared<Descs>()) {}

// Families that `Collect` may leave out, such as the eBPF ones, are still announced here.
void ExporterCollector::Describe(const prom::DescSink& sink) {
  for (const auto& d : descs_->All()) sink(d);
}

// The loads are relaxed and independent, so one gathering may mix figures a scrape or monitor tick
// wrote before and after an update.
void ExporterCollector::Collect(const prom::MetricSink& sink) {
  const Descs& d = *descs_;
  constexpr auto relaxed = std::memory_order_relaxed;
  // Counters skip the NaN test: a `uint64_t` cannot hold "no value", so zero is always served.
  // Values above 2^53 lose precision in the cast to double.
  const auto counter = [&](const std::shared_ptr<const prom::Desc>& desc, std::vector<std::string> labels,
                           std::uint64_t value) {
    sink(prom::MustNewConstMetric(desc, std::move(labels), static_cast<double>(value)));
  };

  // Constant 1: the information is in the labels only.
  sink(prom::MustNewConstMetric(d.build_info, {sources_.version, sources_.revision}, 1));
  sink(prom::MustNewConstMetric(d.source_info, {sources_.source}, 1));

  // A null `scrape` pointer drops the scrape success, series, namespace, duration and row gauges,
  // and the scrape reader's error counters.
  if (const metrics::ScrapeStats* scrape = sources_.scrape) {
    SendGauge(sink, d.scrape_success, {sources_.source}, scrape->success.load(relaxed));
    SendGauge(sink, d.series, {}, scrape->series.load(relaxed));
    SendGauge(sink, d.netns_discovered, {}, scrape->netns_discovered.load(relaxed));
    SendGauge(sink, d.netns_read, {}, scrape->netns_read.load(relaxed));
    SendGauge(sink, d.netns_unreadable, {}, scrape->netns_unreadable.load(relaxed));
    // One family, three series, told apart by the reason label. Each is sent only when its own
    // figure has a value.
    SendGauge(sink, d.netns_skipped, {"user_namespace"}, scrape->netns_skipped_user_owned.load(relaxed));
    SendGauge(sink, d.netns_skipped, {"limit"}, scrape->netns_skipped_limit.load(relaxed));
    SendGauge(sink, d.netns_skipped, {"budget"}, scrape->netns_skipped_budget.load(relaxed));
    SendGauge(sink, d.netns_series_skipped, {}, scrape->netns_series_skipped.load(relaxed));
    SendGauge(sink, d.scrape_duration, {}, scrape->duration_seconds.load(relaxed));
    // `rows_tcp` and `rows_tcp6` are separate gauges, so a table that was not read (NaN) drops
    // only its own series.
    SendGauge(sink, d.table_rows, {"tcp"}, scrape->rows_tcp.load(relaxed));
    SendGauge(sink, d.table_rows, {"tcp6"}, scrape->rows_tcp6.load(relaxed));
    // The monitor block sends the same family with `reader="monitor"`, so the two readers never
    // collide on one label set.
    counter(d.read_errors, {"tcp", "scrape"}, scrape->read_errors_tcp.load(relaxed));
    counter(d.read_errors, {"tcp6", "scrape"}, scrape->read_errors_tcp6.load(relaxed));
  }
  if (const metrics::MonitorStats* monitor = sources_.monitor) {
    counter(d.read_errors, {"tcp", "monitor"}, monitor->read_errors_tcp.load(relaxed));
    counter(d.read_errors, {"tcp6", "monitor"}, monitor->read_errors_tcp6.load(relaxed));
    SendGauge(sink, d.monitor_scan, {}, monitor->scan_duration_seconds.load(relaxed));
    SendGauge(sink, d.monitor_interval, {}, monitor->interval_seconds.load(relaxed));
    counter(d.monitor_scans, {}, monitor->scans.load(relaxed));
  }
  if (const RequestCounts* requests = sources_.requests) {
    // The scrapes' own series is there from the first scrape on, as clients do it. Each
    // count is read once: a scrape that ends meanwhile cannot make it appear twice.
    bool scrapes_sent = false;
    // `ForEach` hands over each stored (route, status, count) once, and this lambda sends it
    // directly. A series here is therefore sent at most once per collection.
    requests->ForEach([&](RouteKind kind, int status, std::uint64_t n) {
      // Notes whether the metrics route's 200 was among them, so the fallback below does not send
      // that label set a second time.
      scrapes_sent = scrapes_sent || (kind == RouteKind::kMetrics && status == 200);
      counter(d.http_requests, {std::string(RouteKindName(kind)), std::to_string(status)}, n);
    });
    // Before any scrape has been answered, this zero keeps the scrape series present from the
    // start.
    if (!scrapes_sent) counter(d.http_requests, {"metrics", "200"}, 0);
  }
  // An empty `std::function` tests false, so no drop counter is served unless a function was
  // given.
  if (sources_.log_records_dropped) counter(d.log_dropped, {}, sources_.log_records_dropped());
  if (sources_.web_config) {
    // The function may return no stats, and then all three web families are left out.
    if (const std::optional<web::WatcherStats> web = sources_.web_config()) {
      // A bool turned into 1 or 0 is never NaN, so this gauge is always served while stats exist.
      SendGauge(sink, d.reload_ok, {}, web->last_reload_successful ? 1 : 0);
      SendGauge(sink, d.reload_time, {}, web->last_reload_success_time_seconds);
      // Without a certificate only this family is left out; the reload gauges still appear.
      if (web->certificate_not_after_seconds) SendGauge(sink, d.cert_end, {}, *web->certificate_not_after_seconds);
    }
  }
  if (sources_.ebpf_missed) {
    // An empty optional leaves out every eBPF family. Otherwise all eight series are sent, zero
    // fields included.
    if (const std::optional<EbpfMissedEvents> missed = sources_.ebpf_missed()) {
      counter(d.ebpf_missed, {"map_full"}, missed->map_full);
      counter(d.ebpf_missed, {"no_memory"}, missed->no_memory);
      counter(d.ebpf_missed, {"recursion"}, missed->recursion);
      counter(d.ebpf_missed, {"busy"}, missed->busy);
      counter(d.ebpf_missed, {"waiting_listeners_full"}, missed->waiting_listeners_full);
      counter(d.ebpf_repairs, {}, missed->repairs);
      counter(d.ebpf_repaired, {"removed"}, missed->repaired_removed);
      counter(d.ebpf_repaired, {"added"}, missed->repaired_added);
    }
  }
}

}  // namespace conntally::server
