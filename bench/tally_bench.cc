// Cost per row of the scrape path's work after the kernel has produced a socket table:
// decoding the table (sockets::ParseTable) and the tally pass (countSockInfo, or TallyPass
// fed row by row as scrapes do: BM_ParseAndCount), on
// synthetic IPv4 tables of 10k, 100k and 1M rows laid out as the kernel writes them
// (150 bytes a row). The kernel needs about 1.5 µs to produce one row; the figure to
// watch is the "per_row" counter of BM_ParseAndTally, which should stay below a tenth of
// that. BM_KernelTable* measure the kernel's own cost side by side: in a network namespace
// of their own (root only) they hold 9000 loopback connections, 18000 ESTABLISHED rows,
// and read "/proc/net/tcp" bare and then through the whole scrape path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logging/log.h"
#include "logging/writer.h"
#include "metrics/tally.h"
#include "sockets/table.h"

namespace {

using conntally::metrics::countSockInfo;
using conntally::metrics::FirstSeen;
using conntally::metrics::Tally;
using conntally::metrics::TallyPass;
namespace sockets = conntally::sockets;

class DiscardWriter final : public conntally::logging::Writer {
 public:
  conntally::util::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// The pass's info line is written (at info, into nothing) as in production.
void QuietLogger() {
  static const bool done = (conntally::logging::Init(std::make_shared<DiscardWriter>(), "info"), true);
  (void)done;
}

std::uint32_t Word(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // The kernel prints the address as a 32-bit word in host (little-endian) order.
  return d << 24 | c << 16 | b << 8 | a;
}

// A table of `rows` rows: about 72% established connections to a few server ports on four
// local addresses from many peers, 8% established outgoing connections from ephemeral
// ports, 12% listening sockets, 6% TIME_WAIT rows (the short 12-field form) and 2% other
// states.
std::string MakeTable(int rows) {
  std::mt19937_64 rng(rows);
  std::uniform_int_distribution<std::uint32_t> byte(1, 254), ephemeral(32768, 60999), percent(0, 99);
  const std::uint32_t locals[] = {Word(10, 0, 0, 5), Word(10, 0, 0, 6), Word(127, 0, 0, 1), Word(192, 168, 1, 10)};
  const std::uint32_t server_ports[] = {443, 80, 22, 3306, 8080, 9100};

  std::string table = fmt::format("{:<149}\n",
                                  "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                                  "timeout inode");
  table.reserve(static_cast<std::size_t>(rows + 1) * 150);
  std::string row;
  for (int i = 0; i < rows; ++i) {
    const std::uint32_t p = percent(rng);
    std::uint32_t local = locals[byte(rng) % 4], local_port, remote = Word(byte(rng), byte(rng), byte(rng), byte(rng));
    std::uint32_t remote_port = ephemeral(rng), state;
    if (p < 72) {
      local_port = server_ports[byte(rng) % 6];
      state = 0x01;
    } else if (p < 80) {
      local = locals[0];
      local_port = ephemeral(rng);
      remote_port = byte(rng) % 2 ? 5432 : 6379;
      state = 0x01;
    } else if (p < 92) {
      local_port = 1024 + byte(rng) * 100;
      remote = 0;
      remote_port = 0;
      state = 0x0A;
    } else if (p < 98) {
      local_port = server_ports[byte(rng) % 6];
      state = 0x06;
    } else {
      local_port = ephemeral(rng);
      state = byte(rng) % 2 ? 0x08 : 0x02;
    }
    if (state == 0x06) {
      row = fmt::format("{:4d}: {:08X}:{:04X} {:08X}:{:04X} 06 00000000:00000000 03:{:08X} 00000000     0        0 0 3 "
                        "{:016x}",
                        i, local, local_port, remote, remote_port, byte(rng) * 97, rng());
    } else {
      row = fmt::format("{:4d}: {:08X}:{:04X} {:08X}:{:04X} {:02X} {:08X}:{:08X} 02:{:08X} 00000000 {:5d}        0 {} 1 "
                        "{:016x} 20 4 30 10 -1",
                        i, local, local_port, remote, remote_port, state, byte(rng) % 3 * 64, 0, byte(rng) * 1013,
                        state == 0x0A ? 0 : 1000 + byte(rng) % 3, 100000 + i * 7, rng());
    }
    fmt::format_to(std::back_inserter(table), "{:<149}\n", row);
  }
  return table;
}

const std::string& Table(int rows) {
  static std::map<int, std::string> tables;
  auto [it, inserted] = tables.try_emplace(rows);
  if (inserted) it->second = MakeTable(rows);
  return it->second;
}

void PerRow(benchmark::State& state, int rows) {
  state.counters["per_row"] =
      benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The scrape path: decode every row, then one pass.
void BM_ParseAndTally(benchmark::State& state) {
  QuietLogger();
  const int rows = static_cast<int>(state.range(0));
  const std::string& table = Table(rows);
  FirstSeen first_seen;
  for (auto _ : state) {
    auto entries = sockets::ParseTable(table, sockets::acceptAll);
    if (!entries) {
      state.SkipWithError(entries.error().Text().c_str());
      return;
    }
    Tally tally = countSockInfo(Tally{}, *entries, first_seen, FirstSeen::Clock::now());
    benchmark::DoNotOptimize(tally);
  }
  PerRow(state, rows);
}
BENCHMARK(BM_ParseAndTally)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The scrape path as the daemon runs it: every row counted as it is decoded, none kept,
// then the pass ended (sums per port in the order the registry serves them).
void BM_ParseAndCount(benchmark::State& state) {
  QuietLogger();
  const int rows = static_cast<int>(state.range(0));
  const std::string& table = Table(rows);
  FirstSeen first_seen;
  for (auto _ : state) {
    TallyPass pass;
    auto kept = sockets::ParseTable(table, [&](const sockets::ConnEntry& entry) {
      pass.Add(entry);
      return false;
    });
    if (!kept) {
      state.SkipWithError(kept.error().Text().c_str());
      return;
    }
    auto counts = pass.Finish(first_seen, FirstSeen::Clock::now());
    benchmark::DoNotOptimize(counts);
  }
  PerRow(state, rows);
}
BENCHMARK(BM_ParseAndCount)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string& table = Table(rows);
  for (auto _ : state) {
    auto entries = sockets::ParseTable(table, sockets::acceptAll);
    benchmark::DoNotOptimize(entries);
  }
  PerRow(state, rows);
}
BENCHMARK(BM_Parse)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Tally(benchmark::State& state) {
  QuietLogger();
  const int rows = static_cast<int>(state.range(0));
  const auto entries = sockets::ParseTable(Table(rows), sockets::acceptAll);
  FirstSeen first_seen;
  for (auto _ : state) {
    Tally tally = countSockInfo(Tally{}, *entries, first_seen, FirstSeen::Clock::now());
    benchmark::DoNotOptimize(tally);
  }
  PerRow(state, rows);
}
BENCHMARK(BM_Tally)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The whole scrape path from a file in the page cache: the reads through the reader's window,
// the decoding and the pass (the kernel's cost of producing /proc rows is not included).
void BM_ReadFileAndTally(benchmark::State& state) {
  QuietLogger();
  const int rows = static_cast<int>(state.range(0));
  char dir_template[] = "/tmp/conntally-tally-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path root(dir_template);
  std::filesystem::create_directories(root / "net");
  std::ofstream(root / "net" / "tcp") << Table(rows);
  FirstSeen first_seen;
  for (auto _ : state) {
    auto entries = sockets::readTCP4Table(root.string(), sockets::acceptAll);
    if (!entries) {
      state.SkipWithError(entries.error().Text().c_str());
      break;
    }
    Tally tally = countSockInfo(Tally{}, *entries, first_seen, FirstSeen::Clock::now());
    benchmark::DoNotOptimize(tally);
  }
  std::filesystem::remove_all(root);
  PerRow(state, rows);
}
BENCHMARK(BM_ReadFileAndTally)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------
// The kernel's cost, on this machine, for comparison.

constexpr int kLiveConnections = 9000;  // two descriptors each, under a limit of 20000

// Moves the process into a network namespace of its own with loopback up and opens the
// connections there; empty text on success.
std::string OpenLiveConnections() {
  static std::string error = [] () -> std::string {
    if (unshare(CLONE_NEWNET) != 0) return "needs a network namespace of its own (run as root)";
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &request) != 0) return "cannot read loopback flags";
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &request) != 0) return "cannot bring loopback up";
    close(control);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return "cannot listen on loopback";
    }
    for (int i = 0; i < kLiveConnections; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "cannot connect: " + std::string(std::strerror(errno));
      }
      if (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) return "cannot accept";
    }
    return "";
  }();
  return error;
}

// The bare read of the table, as the kernel produces it: its cost per row.
void BM_KernelTableRead(benchmark::State& state) {
  if (const std::string error = OpenLiveConnections(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<char> buffer(8 << 20);
  std::size_t rows = 0;
  for (auto _ : state) {
    const int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    std::size_t used = 0;
    for (ssize_t n; (n = read(fd, buffer.data() + used, buffer.size() - used)) > 0;) used += static_cast<std::size_t>(n);
    close(fd);
    rows = static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + used, '\n')) - 1;
  }
  PerRow(state, static_cast<int>(rows));
}
BENCHMARK(BM_KernelTableRead)->Unit(benchmark::kMillisecond);

// Decoding and the pass alone over a copy of that table, whose rows are those of a busy
// client and server: half of them each have a local endpoint (and port) of their own.
void BM_KernelTableParseAndTally(benchmark::State& state) {
  QuietLogger();
  if (const std::string error = OpenLiveConnections(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string table;
  {
    std::ifstream in("/proc/net/tcp");
    table.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  FirstSeen first_seen;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto entries = sockets::ParseTable(table, sockets::acceptAll);
    rows = entries->size();
    Tally tally = countSockInfo(Tally{}, *entries, first_seen, FirstSeen::Clock::now());
    benchmark::DoNotOptimize(tally);
  }
  PerRow(state, static_cast<int>(rows));
}
BENCHMARK(BM_KernelTableParseAndTally)->Unit(benchmark::kMillisecond);

// The scrape path over the same table: read, decode, tally.
void BM_KernelTableScrape(benchmark::State& state) {
  QuietLogger();
  if (const std::string error = OpenLiveConnections(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  FirstSeen first_seen;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto entries = sockets::readTCP4Table(sockets::acceptAll);
    if (!entries) {
      state.SkipWithError(entries.error().Text().c_str());
      return;
    }
    rows = entries->size();
    Tally tally = countSockInfo(Tally{}, *entries, first_seen, FirstSeen::Clock::now());
    benchmark::DoNotOptimize(tally);
  }
  PerRow(state, static_cast<int>(rows));
}
BENCHMARK(BM_KernelTableScrape)->Unit(benchmark::kMillisecond);

}  // namespace
