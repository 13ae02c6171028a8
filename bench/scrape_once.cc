// scrape_once: the daemon's scrape work without the HTTP server, phase by phase, on the
// live "/proc/net/tcp" of the network namespace it runs in; for finding where a scrape's
// time goes (scrape_vs_read.py --phases runs it beside the daemon; valgrind
// --tool=callgrind runs it alone).
//
//   scrape_once [<repetitions>]        default 5
//
// Each repetition times, in this order and each on its own:
//   window   the kernel's work alone: the live table read to its end through a reused
//            256 KiB buffer, its bytes dropped;
//   reader   the live table read and decoded by the daemon's reader (readTCP4Table);
//   parse    decoding a copy of the table held in memory (sockets::ParseTable);
//   tally    the tally pass over those rows;
//   copy     the reader on a copy of the table in a temporary file (page cache: decoding
//            without the kernel's table work); the next two phases read this copy;
//   collect  the daemon's collector: read, decode, tally, build the samples;
//   gather   the Prometheus registry's gather over that collector: collect, then check,
//            group and sort the samples;
//   encode   the text format;
//   gzip     the text body compressed;
//   handler  the whole scrape on the live table (gather, encode, gzip) as a request with
//            Accept-Encoding gzip runs it.
// Prints one line per phase and repetition:
//   "<phase> <wall ns> <thread CPU ns> <minor page faults> <count>".
// The repetitions run on a thread of their own, as scrapes run on the daemon's workers, so
// memory comes from a thread's allocator arena as it does there. Logging goes nowhere, at
// info, as in production.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "logging/writer.h"
#include "metrics/connection_metric.h"
#include "metrics/registry.h"
#include "metrics/tally.h"
#include "prom/gzip.h"
#include "prom/handler.h"
#include "prom/registry.h"
#include "sockets/table.h"

namespace {

using namespace conntally;

class DiscardWriter final : public logging::Writer {
 public:
  util::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

long long Clock(clockid_t id) {
  timespec t;
  clock_gettime(id, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

template <typename F>
void Phase(const char* name, F&& work) {
  const long faults = MinorFaults();
  const long long wall = Clock(CLOCK_MONOTONIC), cpu = Clock(CLOCK_THREAD_CPUTIME_ID);
  const std::size_t count = work();
  const long long cpu_spent = Clock(CLOCK_THREAD_CPUTIME_ID) - cpu, wall_spent = Clock(CLOCK_MONOTONIC) - wall;
  std::printf("%s %lld %lld %ld %zu\n", name, wall_spent, cpu_spent, MinorFaults() - faults, count);
}

// Reads the file to its end through `window`; keeps the bytes in `kept` unless null.
std::size_t ReadThrough(const char* path, std::vector<char>& window, std::string* kept) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (ssize_t n; (n = read(fd, window.data(), window.size())) > 0;) {
    total += static_cast<std::size_t>(n);
    if (kept != nullptr) kept->append(window.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return total;
}

int Run(int repetitions) {
  logging::Init(std::make_shared<DiscardWriter>(), "info");
  metrics::defaultRegistry = metrics::NewRegistry();
  metrics::RegisterMetric(metrics::NewTCPConnectionDetailed());
  auto prom_registry = std::make_shared<prom::Registry>();
  metrics::RegisterPrometheus(*prom_registry);
  const prom::Handler handler(prom_registry);
  const prom::RequestHeaders gzip_request{{"Accept-Encoding", "gzip"}};

  char copy_root[] = "/tmp/scrape_once-XXXXXX";
  if (mkdtemp(copy_root) == nullptr) return 1;
  const std::filesystem::path copy_path = std::filesystem::path(copy_root) / "net" / "tcp";
  std::filesystem::create_directories(copy_path.parent_path());
  auto copy_metrics = metrics::NewRegistry();
  copy_metrics->Register(metrics::NewTCPConnectionDetailed(copy_root));
  prom::Registry copy_registry;
  if (!copy_registry.Register(copy_metrics)) return 1;
  std::vector<char> window(256 * 1024, '\0');

  int status = 0;
  for (int r = 0; r < repetitions && status == 0; ++r) {
    Phase("window", [&] { return ReadThrough("/proc/net/tcp", window, nullptr); });
    Phase("reader", [&] {
      auto rows = sockets::readTCP4Table(sockets::acceptAll);
      return rows ? rows->size() : 0;
    });
    std::string table;
    ReadThrough("/proc/net/tcp", window, &table);
    std::ofstream(copy_path, std::ios::trunc) << table;
    util::Result<std::vector<sockets::ConnEntry>> rows;
    Phase("parse", [&] {
      rows = sockets::ParseTable(table, sockets::acceptAll);
      return rows ? rows->size() : 0;
    });
    if (!rows) {
      std::fprintf(stderr, "scrape_once: %s\n", rows.error().Text().c_str());
      status = 1;
      break;
    }
    Phase("tally", [&] { return metrics::countSockInfo(metrics::Tally{}, *rows).size(); });
    Phase("copy", [&] {
      auto copied = sockets::readTCP4Table(copy_root, sockets::acceptAll);
      return copied ? copied->size() : 0;
    });
    Phase("collect", [&] {
      std::vector<prom::ConstMetric> samples;
      copy_metrics->Collect([&](prom::ConstMetric m) { samples.push_back(std::move(m)); });
      return samples.size();
    });
    util::Result<std::vector<prom::MetricFamily>> families;
    Phase("gather", [&] {
      families = copy_registry.Gather();
      return families && !families->empty() ? families->front().samples.size() : 0;
    });
    if (!families) {
      status = 1;
      break;
    }
    std::string text;
    Phase("encode", [&] {
      prom::Encode(prom::Format::kText, *families, &text);
      return text.size();
    });
    Phase("gzip", [&] {
      auto body = prom::Gzip(text);
      return body ? body->size() : 0;
    });
    Phase("handler", [&] { return handler.Handle("GET", gzip_request).body.size(); });
  }
  std::filesystem::remove_all(copy_root);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  int status = 1;
  std::thread([&] { status = Run(repetitions); }).join();
  return status;
}
