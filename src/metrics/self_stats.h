// What the scrape and the connection monitor count about their own work, as plain
// values: a collector of the exporter's own metrics reads them, nothing here knows of a
// registry.
//
// Gauges start as NaN ("no value yet") and counters at zero. Every member is an atomic
// written by the one path that counts it and read by any thread; a reader may see the
// members of one scrape or tick half updated, never a torn value.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace conntally::metrics {

inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

struct ScrapeStats {
  // Seconds the last scrape's table reads and tally took.
  std::atomic<double> duration_seconds{kNoValue};
  // Rows the last scrape read from each table; NaN for a table it did not read.
  std::atomic<double> rows_tcp{kNoValue};
  std::atomic<double> rows_tcp6{kNoValue};
  // Failed reads since start.
  std::atomic<std::uint64_t> read_errors_tcp{0};
  std::atomic<std::uint64_t> read_errors_tcp6{0};
  // 1 when every table the last scrape asked for was read, 0 when one failed.
  std::atomic<double> success{kNoValue};
  // With `tcp.all-netns`, the last scrape's namespaces: found by their processes, read,
  // and left out because they could not be read or named (see sockets::Discovery).
  std::atomic<double> netns_discovered{kNoValue};
  std::atomic<double> netns_read{kNoValue};
  std::atomic<double> netns_unreadable{kNoValue};
  // And those found but not read, by why (sockets::LeftOut, and the time budget spent),
  // and the samples of the namespaces read that the per-namespace limit left out.
  std::atomic<double> netns_skipped_user_owned{kNoValue};
  std::atomic<double> netns_skipped_limit{kNoValue};
  std::atomic<double> netns_skipped_budget{kNoValue};
  std::atomic<double> netns_series_skipped{kNoValue};
  // Samples the last scrape served, all families counted (set once its body was made).
  std::atomic<double> series{kNoValue};
};

struct MonitorStats {
  // Seconds the last tick took.
  std::atomic<double> scan_duration_seconds{kNoValue};
  // Seconds from the last tick's start to the next one's: the period, or stretched.
  std::atomic<double> interval_seconds{kNoValue};
  std::atomic<std::uint64_t> scans{0};
  std::atomic<std::uint64_t> read_errors_tcp{0};
  std::atomic<std::uint64_t> read_errors_tcp6{0};
};

// The process-wide figures of the scrapes and of the monitor thread.
extern ScrapeStats scrapeStats;
extern MonitorStats monitorStats;

}  // namespace conntally::metrics
