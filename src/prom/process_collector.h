// ProcessCollector: the standard process families of Prometheus client libraries, read
// from the process's own entries of the process file system at every collect:
//
//   process_cpu_seconds_total            counter  user and system CPU time
//   process_resident_memory_bytes        gauge    resident set size
//   process_virtual_memory_bytes         gauge    virtual memory size
//   process_virtual_memory_max_bytes     gauge    address-space limit (soft)
//   process_open_fds                     gauge    open file descriptors
//   process_max_fds                      gauge    descriptor limit (soft)
//   process_start_time_seconds           gauge    start, in seconds since the epoch
//
// A file that cannot be read or understood leaves out the families taken from it; the
// others are still sent. An unlimited limit is sent as 2^64 - 1, as the kernel states it.
// Holds no state between collects; safe to collect from several threads at once.
#pragma once

#include <optional>
#include <string>

#include "prom/collector.h"

namespace conntally::prom {

// The figures of one read; a member is empty when its file could not be read.
struct ProcessStats {
  std::optional<double> cpu_seconds;
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> start_time_seconds;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
  std::optional<double> max_virtual_bytes;
};

// Reads "<proc_root>/<pid>/stat", "<proc_root>/<pid>/limits", "<proc_root>/<pid>/fd" and the
// boot time in "<proc_root>/stat". `clock_ticks` and `page_size` are the system's units of
// the stat file (sysconf(_SC_CLK_TCK), the page size). Descriptors are counted without the
// one this read opens to list them.
ProcessStats ReadProcessStats(const std::string& proc_root, const std::string& pid, long clock_ticks,
                              long page_size);

class ProcessCollector final : public Collector {
 public:
  // "/proc" and "self" outside tests.
  explicit ProcessCollector(std::string proc_root = "/proc", std::string pid = "self");

  void Describe(const DescSink& sink) override;
  void Collect(const MetricSink& sink) override;

 private:
  std::string proc_root_;
  std::string pid_;
  long clock_ticks_;
  long page_size_;
};

}  // namespace conntally::prom
