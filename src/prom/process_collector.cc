/*
 * Reads a process's statistics from a proc-style directory tree, rooted at a configurable path,
 * into a ProcessStats whose fields are each optional, and exposes them as unlabeled constant
 * metrics. The per-process stat file supplies CPU time, memory sizes and start ticks. The system
 * stat file supplies boot time, the limits file supplies soft limits, and the fd directory
 * supplies the descriptor count. Any file that cannot be read or parsed leaves only its own fields
 * unset. The collector describes all seven shared descriptors but sends a sample only for the
 * values actually read.
 */
#include "prom/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace conntally::prom {
namespace {

// The file is read whole in binary mode. A failure to open or a read error gives nullopt, so
// callers leave the matching stats unset.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits on spaces, tabs and newlines and drops empty runs.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// The soft limit of a "<proc>/<pid>/limits" row ("Max open files  1024  4096  files").
std::optional<double> SoftLimit(std::string_view limits, std::string_view row) {
  std::size_t at = 0;
  while (at < limits.size()) {
    std::size_t end = limits.find('\n', at);
    if (end == std::string_view::npos) end = limits.size();
    const std::string_view line = limits.substr(at, end - at);
    at = end + 1;
    // The row name must be followed by a space. A line that only begins with the row's text but
    // continues with other characters is skipped.
    if (!line.starts_with(row) || line.size() == row.size() || line[row.size()] != ' ') continue;
    // For "Max open files  1024  4096  files", the fields are "1024", "4096" and "files", and the
    // first one, the soft limit, gives 1024.
    const std::vector<std::string_view> fields = Fields(line.substr(row.size()));
    if (fields.empty()) return std::nullopt;
    // An "unlimited" soft limit is reported as this fixed large value rather than left absent.
    if (fields[0] == "unlimited") return 18446744073709551615.0;
    if (auto value = Number<std::uint64_t>(fields[0])) return static_cast<double>(*value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> BootTime(const std::string& proc_root) {
  const auto stat = ReadWhole(proc_root + "/stat");
  if (!stat) return std::nullopt;
  // The leading newline means a btime line is found only after the first line. The value is read
  // from at most 32 bytes after the 7-byte prefix.
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields = Fields(std::string_view(*stat).substr(at + 7, 32));
  if (fields.empty()) return std::nullopt;
  if (auto value = Number<std::uint64_t>(fields[0])) return static_cast<double>(*value);
  return std::nullopt;
}

// The entries of a descriptor directory; for the process's own, without the descriptor
// the listing itself holds.
std::optional<double> OpenFds(const std::string& dir_path, bool own_process) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return std::nullopt;
  // The descriptor that opendir holds appears in the fd directory of the listing process, so its
  // number as text is the name to skip.
  const std::string own = std::to_string(::dirfd(dir));
  const bool listing_self = own_process;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (listing_self && name == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

struct Descs {
  std::shared_ptr<const Desc> cpu = NewDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}, MetricType::kCounter);
  std::shared_ptr<const Desc> resident = NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {}, MetricType::kGauge);
  std::shared_ptr<const Desc> virt = NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}, MetricType::kGauge);
  std::shared_ptr<const Desc> virt_max = NewDesc("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", {}, MetricType::kGauge);
  std::shared_ptr<const Desc> open_fds = NewDesc("process_open_fds", "Number of open file descriptors.", {}, MetricType::kGauge);
  std::shared_ptr<const Desc> max_fds = NewDesc("process_max_fds", "Maximum number of open file descriptors.", {}, MetricType::kGauge);
  std::shared_ptr<const Desc> start = NewDesc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {}, MetricType::kGauge);
};

const Descs& ProcessDescs() {
  // Built once on first use (function-local static initialization is thread-safe) and never
  // deleted. Every collector shares the same Desc objects, so Describe and Collect hand out the
  // same pointers.
  static const Descs* const descs = new Descs();
  return *descs;
}

}  // namespace

ProcessStats ReadProcessStats(const std::string& proc_root, const std::string& pid, long clock_ticks,
                              long page_size) {
  ProcessStats stats;
  const std::string dir = proc_root + "/" + pid;
  if (const auto stat = ReadWhole(dir + "/stat")) {
    // The command name, in parentheses, may hold blanks and parentheses itself.
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      // Fields from the third (state) on.
      const std::vector<std::string_view> f = Fields(std::string_view(*stat).substr(close + 1));
      const auto field = [&](std::size_t n) -> std::optional<std::uint64_t> {
        // Stat field n is at f[n - 3] because f starts at field 3. For example, utime (field 14)
        // is f[11]. A missing or non-numeric field gives nullopt.
        return n - 3 < f.size() ? Number<std::uint64_t>(f[n - 3]) : std::nullopt;
      };
      // utime, stime and starttime are in clock ticks, vsize is in bytes and rss is in pages.
      const auto utime = field(14), stime = field(15), starttime = field(22), vsize = field(23), rss = field(24);
      if (utime && stime && clock_ticks > 0) {
        // For example, 250 + 50 ticks at 100 ticks per second gives 3.0 seconds. The clock_ticks >
        // 0 check covers sysconf reporting failure as -1.
        stats.cpu_seconds = static_cast<double>(*utime + *stime) / static_cast<double>(clock_ticks);
      }
      if (vsize) stats.virtual_bytes = static_cast<double>(*vsize);
      if (rss) stats.resident_bytes = static_cast<double>(*rss) * static_cast<double>(page_size);
      if (starttime && clock_ticks > 0) {
        if (const auto boot = BootTime(proc_root)) {
          // starttime counts ticks since boot, so adding it to the boot time gives seconds since
          // the epoch.
          stats.start_time_seconds = *boot + static_cast<double>(*starttime) / static_cast<double>(clock_ticks);
        }
      }
    }
  }
  if (const auto limits = ReadWhole(dir + "/limits")) {
    stats.max_fds = SoftLimit(*limits, "Max open files");
    stats.max_virtual_bytes = SoftLimit(*limits, "Max address space");
  }
  // The descriptor opened for the listing is excluded only when pid names this process, either as
  // "self" or as its numeric id.
  stats.open_fds = OpenFds(dir + "/fd", pid == "self" || pid == std::to_string(::getpid()));
  return stats;
}

// Tick rate and page size are read once here and reused on every collection.
ProcessCollector::ProcessCollector(std::string proc_root, std::string pid)
    : proc_root_(std::move(proc_root)),
      pid_(std::move(pid)),
      clock_ticks_(::sysconf(_SC_CLK_TCK)),
      page_size_(::sysconf(_SC_PAGESIZE)) {}

void ProcessCollector::Describe(const DescSink& sink) {
  const Descs& d = ProcessDescs();
  // All seven descriptors are sent whatever a later read of the files finds.
  for (const auto& desc : {d.cpu, d.resident, d.virt, d.virt_max, d.open_fds, d.max_fds, d.start}) sink(desc);
}

void ProcessCollector::Collect(const MetricSink& sink) {
  const ProcessStats stats = ReadProcessStats(proc_root_, pid_, clock_ticks_, page_size_);
  const Descs& d = ProcessDescs();
  // A stat that could not be read is skipped, so one scrape can carry fewer than seven samples.
  const auto send = [&](const std::shared_ptr<const Desc>& desc, const std::optional<double>& value) {
    if (value) sink(MustNewConstMetric(desc, {}, *value));
  };
  send(d.cpu, stats.cpu_seconds);
  send(d.resident, stats.resident_bytes);
  send(d.virt, stats.virtual_bytes);
  send(d.virt_max, stats.max_virtual_bytes);
  send(d.open_fds, stats.open_fds);
  send(d.max_fds, stats.max_fds);
  send(d.start, stats.start_time_seconds);
}

}  // namespace conntally::prom
