#include "metrics/monitor.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "logging/test_writers.h"
#include "logging/writer.h"
#include "metrics/connection_metric.h"
#include "metrics/test_sources.h"
#include "sockets/count_source.h"
#include "sockets/table.h"
#include "sockets/test_tables.h"
#include "util/duration.h"

namespace conntally::metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TimePoint = MonitorClock::TimePoint;

using RecordWriter = logging::testing::RecordWriter;

// A clock that moves only when told: sleeping jumps to the deadline, and each reading of
// the time first adds `step` (the time a reading "takes").
struct FakeClock {
  TimePoint time = TimePoint(100s);
  std::chrono::nanoseconds step{0};
  int sleeps = 0;
  std::function<void()> on_sleep;  // called after each sleep

  MonitorClock Clock() {
    return MonitorClock{
        .now = [this] { return time += step; },
        .sleep_until =
            [this](TimePoint deadline) {
              time = std::max(time, deadline);
              Slept();
            },
        .sleep_for =
            [this](std::chrono::nanoseconds span) {
              time += span;
              Slept();
            },
    };
  }
  void Slept() {
    ++sleeps;
    if (on_sleep) on_sleep();
  }
};

using sockets::KernelHex;
using sockets::kHeader;

struct Sock {
  const char* local;
  int port;
  int state = 1;  // 1 ESTABLISHED, 0x0A LISTEN
};

std::string Table(const std::vector<Sock>& socks) {
  std::string text(kHeader);
  int slot = 0;
  for (const Sock& s : socks) {
    const bool v6 = std::strchr(s.local, ':') != nullptr;
    text += sockets::TableRow(slot, fmt::format("{}:{:04X}", KernelHex(s.local), s.port),
                              fmt::format("{}:{:04X}", KernelHex(v6 ? "::ffff:10.9.9.9" : "10.9.9.9"), 40000 + slot),
                              fmt::format("{:02X}", s.state), std::to_string(1000 + slot)) +
            "\n";
    ++slot;
  }
  return text;
}

std::string Table(std::initializer_list<Sock> socks) { return Table(std::vector<Sock>(socks)); }

// A private process file system root holding net/tcp and net/tcp6.
class ProcRoot {
 public:
  ProcRoot() {
    char tmpl[] = "/tmp/conntally-monitor-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "net");
  }
  ~ProcRoot() { fs::remove_all(root_); }

  // Replaces the file at once, so concurrent readers see the old or the new table whole.
  void Write(const char* name, const std::string& text) {
    const fs::path tmp = root_ / "net" / fmt::format("{}.new", name);
    std::ofstream(tmp) << text;
    fs::rename(tmp, root_ / "net" / name);
  }
  void Remove(const char* name) { fs::remove(root_ / "net" / name); }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// The pass's own lines (tested with the tally) are left out of the monitor's view.
std::vector<std::string> MonitorLines(const std::vector<std::string>& records) {
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (r.find("TCP4") != std::string::npos || r.find("TCP6") != std::string::npos ||
        r.find("耗时") != std::string::npos) {
      lines.push_back(r);
    }
  }
  return lines;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::Service().Init(log_, "debug"); }

  ConnectionMonitor::Options Options() {
    return {.proc_root = proc_.path(),
            .period = 1s,
            .clock = clock_.Clock(),
            .tcpv6 = [this] { return tcpv6_.load(); },
            .first_seen = &first_seen_,
            .ready = &ready_};
  }

  std::shared_ptr<RecordWriter> log_ = std::make_shared<RecordWriter>();
  FakeClock clock_;
  ProcRoot proc_;
  FirstSeen first_seen_;
  std::atomic<bool> tcpv6_{true};
  std::atomic<bool> ready_{false};
};

// A run of scans of the given time.
std::vector<std::chrono::milliseconds> Scans(std::initializer_list<std::pair<int, std::chrono::milliseconds>> runs) {
  std::vector<std::chrono::milliseconds> scans;
  for (const auto& [count, took] : runs) scans.insert(scans.end(), count, took);
  return scans;
}

TEST(RunTickerTest, KeepsTheGridWhileTicksAreShortAndSpreadsOutLongOnes) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    std::vector<milliseconds> scans;   // how long each tick takes
    std::vector<milliseconds> starts;  // when each tick begins, after the start
    std::vector<std::string> events;   // "<tick> stretched <took> <interval>", "<tick> settled <took>"
  } cases[] = {
      {"short scans", Scans({{4, 50ms}}), {1000ms, 2000ms, 3000ms, 4000ms}, {}},
      {"scans of a tenth", Scans({{3, 100ms}}), {1000ms, 2000ms, 3000ms}, {}},
      // Nine times the scan after its end: one scan in ten seconds' worth of time.
      {"150 ms scans", Scans({{3, 150ms}}), {1000ms, 2500ms, 4000ms}, {"0 stretched 150ms 1.5s"}},
      {"700 ms scans", Scans({{2, 700ms}}), {1000ms, 8000ms}, {"0 stretched 700ms 7s"}},
      {"3 s scans", Scans({{2, 3000ms}}), {1000ms, 31000ms}, {"0 stretched 3s 30s"}},
      // The first short scan brings the schedule back to the grid's next mark; the line
      // comes once the scans have stayed short (here two in a row).
      {"scans fall back below the tenth",
       Scans({{1, 50ms}, {2, 150ms}, {3, 50ms}}),
       {1000ms, 2000ms, 3500ms, 5000ms, 6000ms, 7000ms},
       {"1 stretched 150ms 1.5s", "4 settled 50ms"}},
      // A mark that passes while the first short scan after a stretch runs waits for it.
      {"a mark passes during the scan back",
       Scans({{1, 195ms}, {1, 80ms}, {2, 50ms}}),
       {1000ms, 2950ms, 3030ms, 4000ms},
       {"0 stretched 195ms 1.95s", "2 settled 50ms"}},
      // Now just over the tenth, now just under: one line when it starts, none while it
      // goes on, and the schedule follows each scan.
      {"scans about a tenth",
       Scans({{1, 110ms}, {1, 90ms}, {1, 110ms}, {1, 90ms}, {1, 110ms}, {2, 90ms}}),
       {1000ms, 2100ms, 3000ms, 4100ms, 5000ms, 6100ms, 7000ms},
       {"0 stretched 110ms 1.1s", "6 settled 90ms"}},
      // A stall is no measure of the next scan: the wait after it is bounded.
      {"a stalled scan",
       Scans({{1, 50ms}, {1, 600000ms}, {2, 50ms}}),
       {1000ms, 2000ms, 902000ms, 903000ms},
       {"1 stretched 10m0s 15m0s", "3 settled 50ms"}},
  };
  for (const auto& c : cases) {
    FakeClock fake;
    const TimePoint start = fake.time;
    const MonitorClock clock = fake.Clock();
    std::stop_source stop;
    std::vector<milliseconds> starts;
    std::vector<std::string> events;
    const auto ms = [](std::chrono::nanoseconds d) { return util::DurationText(d); };
    const TickerStretch stretch{
        .settle_ticks = 2,
        .stretched =
            [&](std::chrono::nanoseconds took, std::chrono::nanoseconds interval) {
              events.push_back(fmt::format("{} stretched {} {}", starts.size() - 1, ms(took), ms(interval)));
            },
        .settled = [&](std::chrono::nanoseconds took) {
          events.push_back(fmt::format("{} settled {}", starts.size() - 1, ms(took)));
        },
        .ticked = nullptr};
    RunTicker(
        clock, 1s,
        [&] {
          starts.push_back(std::chrono::duration_cast<milliseconds>(fake.time - start));
          fake.time += c.scans[starts.size() - 1];
          if (starts.size() == c.scans.size()) stop.request_stop();
        },
        stop.get_token(), stretch);
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
  }
}

TEST_F(MonitorTest, LogsEachTickAtItsLevel) {
  const std::string tcp = Table({{"10.0.0.5", 443}, {"10.0.0.5", 443}, {"127.0.0.1", 22}, {"0.0.0.0", 80, 0x0A}});
  // One IPv4-mapped and one IPv6 endpoint; the latter only draws the pass's warning.
  const std::string tcp6 = Table({{"::ffff:10.0.0.5", 8080}, {"::1", 9669}, {"::", 8080, 0x0A}});
  const std::string empty(kHeader);
  const struct {
    const char* name;
    bool tcpv6;
    const char* tcp;  // nullptr: the file is missing
    const char* tcp6;
    std::vector<std::string> lines;
  } cases[] = {
      {"both tables",
       true,
       tcp.c_str(),
       tcp6.c_str(),
       {"DEBUG 获取到 3 个 TCP4 连接", "DEBUG 获取到 2 个 TCP6 连接", "DEBUG TCP 连接监控周期耗时: 3.217ms",
        "DEBUG 当前监控的连接: TCP4=2, TCP6=1"}},
      // With the option off the IPv6 table is not even opened.
      {"option off", false, tcp.c_str(), nullptr,
       {"DEBUG 获取到 3 个 TCP4 连接", "DEBUG TCP 连接监控周期耗时: 3.217ms", "DEBUG 当前监控的连接: TCP4=2, TCP6=0"}},
      {"nothing established",
       true,
       empty.c_str(),
       empty.c_str(),
       {"DEBUG 获取到 0 个 TCP4 连接", "DEBUG 获取到 0 个 TCP6 连接", "DEBUG TCP 连接监控周期耗时: 3.217ms"}},
      {"no IPv6 table",
       true,
       tcp.c_str(),
       nullptr,
       {"DEBUG 获取到 3 个 TCP4 连接",
        "ERROR 获取 TCP6 连接信息失败: " + sockets::readTCP6Table(proc_.path(), sockets::acceptAll).error().Text(),
        "DEBUG TCP 连接监控周期耗时: 3.217ms", "DEBUG 当前监控的连接: TCP4=2, TCP6=0"}},
      {"no IPv4 table",
       true,
       nullptr,
       tcp6.c_str(),
       {"ERROR 获取 TCP4 连接信息失败: " + sockets::readTCP4Table(proc_.path(), sockets::acceptAll).error().Text(),
        "DEBUG 获取到 2 个 TCP6 连接", "DEBUG TCP 连接监控周期耗时: 3.217ms",
        "DEBUG 当前监控的连接: TCP4=0, TCP6=1"}},
  };
  for (const auto& c : cases) {
    c.tcp ? proc_.Write("tcp", c.tcp) : proc_.Remove("tcp");
    c.tcp6 ? proc_.Write("tcp6", c.tcp6) : proc_.Remove("tcp6");
    tcpv6_ = c.tcpv6;
    FirstSeen first_seen;
    auto options = Options();
    options.first_seen = &first_seen;
    ConnectionMonitor monitor(options);
    clock_.step = 3217us;  // between the tick's two readings of the clock
    log_->Take();
    monitor.Tick();
    EXPECT_EQ(MonitorLines(log_->Take()), c.lines) << c.name;
  }
}

TEST_F(MonitorTest, WithACountSourceATickReadsItOnceAndNoTable) {
  const std::string tcp = Table({{"10.0.0.5", 443}, {"10.0.0.5", 443}, {"127.0.0.1", 22}, {"0.0.0.0", 80, 0x0A}});
  const std::string tcp6 = Table({{"::ffff:10.0.0.5", 8080}, {"::1", 9669}, {"::", 8080, 0x0A}});
  ProcRoot counted;
  counted.Write("tcp", tcp);
  counted.Write("tcp6", tcp6);
  fakes::GroupedSource source(counted.path());
  // The monitor's own tables say otherwise: they must not be read.
  proc_.Write("tcp", std::string(kHeader));
  proc_.Remove("tcp6");
  auto options = Options();
  options.source = [&]() -> sockets::CountSource* { return &source; };
  ConnectionMonitor monitor(options);
  clock_.step = 3217us;
  log_->Take();
  monitor.Tick();
  EXPECT_EQ(MonitorLines(log_->Take()),
            (std::vector<std::string>{"DEBUG 获取到 3 个 TCP4 连接", "DEBUG 获取到 2 个 TCP6 连接",
                                      "DEBUG TCP 连接监控周期耗时: 3.217ms", "DEBUG 当前监控的连接: TCP4=2, TCP6=1"}));
  EXPECT_EQ(source.reads, 1);
  // Without the IPv6 option, the IPv4 groups alone, still one read.
  tcpv6_ = false;
  monitor.Tick();
  EXPECT_EQ(source.reads, 2);
  EXPECT_EQ(MonitorLines(log_->Take()).front(), "DEBUG 获取到 3 个 TCP4 连接");
}

TEST_F(MonitorTest, ThePassesOfATickShareFirstSeen) {
  // 10.0.0.5:443 is in the IPv4 table only: the IPv6 pass of every tick sweeps it out, and
  // the IPv4 pass of the next tick adds it again. The mapped endpoint lives the other way.
  proc_.Write("tcp", Table({{"10.0.0.5", 443}}));
  proc_.Write("tcp6", Table({{"::ffff:10.0.0.5", 8080}, {"::1", 9669}}));
  ConnectionMonitor monitor(Options());
  const std::vector<std::string> ticks[] = {
      {"DEBUG 新连接首次出现: 10.0.0.5:443", "INFO 当前跟踪的连接数: 1",  // IPv4 pass
       "DEBUG 新连接首次出现: 10.0.0.5:8080", "WARNING 无效的连接地址格式: ::1:9669",
       "DEBUG 连接已关闭，移除跟踪: 10.0.0.5:443", "INFO 当前跟踪的连接数: 1"},
      {"DEBUG 新连接首次出现: 10.0.0.5:443", "DEBUG 连接已关闭，移除跟踪: 10.0.0.5:8080",
       "INFO 当前跟踪的连接数: 1",  // IPv4 pass; the IPv6 endpoint was warned of already
       "DEBUG 新连接首次出现: 10.0.0.5:8080", "DEBUG 连接已关闭，移除跟踪: 10.0.0.5:443",
       "INFO 当前跟踪的连接数: 1"},
  };
  for (const auto& want : ticks) {
    monitor.Tick();
    std::vector<std::string> pass_lines;
    for (const auto& r : log_->Take()) {
      if (MonitorLines({r}).empty()) pass_lines.push_back(r);
    }
    EXPECT_EQ(pass_lines, want);
  }
  EXPECT_EQ(monitor.tcp4Tally(), (Tally{{"0.0.0.0:443", 1}}));
  EXPECT_EQ(monitor.tcp6Tally(), (Tally{{"0.0.0.0:8080", 1}}));
}

TEST_F(MonitorTest, WarnsOfEachIPv6EndpointOnceWhileItStays) {
  // 5,000 connections on five IPv6 endpoints.
  const auto table = [](std::vector<int> ports) {
    std::vector<Sock> socks;
    for (int i = 0; i < 5000; ++i) socks.push_back({"2001:db8::1", ports[static_cast<std::size_t>(i) % ports.size()]});
    return Table(socks);
  };
  const auto warnings = [&] {
    std::vector<std::string> lines;
    for (const auto& r : log_->Take()) {
      if (r.starts_with("WARNING ")) lines.push_back(r);
    }
    return lines;
  };
  proc_.Write("tcp", std::string(kHeader));
  proc_.Write("tcp6", table({9001, 9002, 9003, 9004, 9005}));
  ConnectionMonitor monitor(Options());
  monitor.Tick();
  EXPECT_THAT(warnings(), ElementsAre("WARNING 无效的连接地址格式: 2001:db8::1:9001",
                                      "WARNING 无效的连接地址格式: 2001:db8::1:9002",
                                      "WARNING 无效的连接地址格式: 2001:db8::1:9003",
                                      "WARNING 无效的连接地址格式: 2001:db8::1:9004",
                                      "WARNING 无效的连接地址格式: 2001:db8::1:9005"));
  for (int tick = 0; tick < 10; ++tick) {
    monitor.Tick();
    EXPECT_THAT(warnings(), IsEmpty()) << "tick " << tick + 2;
  }
  // One endpoint goes for a tick and comes back: warned of again, the others not. A
  // failed read in between forgets nothing.
  proc_.Write("tcp6", table({9001, 9002, 9004, 9005}));
  monitor.Tick();
  proc_.Remove("tcp6");
  monitor.Tick();
  proc_.Write("tcp6", table({9001, 9002, 9003, 9004, 9005}));
  monitor.Tick();
  EXPECT_THAT(warnings(), ElementsAre("WARNING 无效的连接地址格式: 2001:db8::1:9003"));
}

TEST_F(MonitorTest, CountsFailedReadsPerTable) {
  MonitorStats stats;
  auto options = Options();
  options.stats = &stats;
  ConnectionMonitor monitor(options);
  proc_.Write("tcp", std::string(kHeader));
  monitor.Tick();  // no IPv6 table
  proc_.Remove("tcp");
  monitor.Tick();
  monitor.Tick();
  EXPECT_EQ(stats.read_errors_tcp.load(), 2u);
  EXPECT_EQ(stats.read_errors_tcp6.load(), 3u);
}

TEST_F(MonitorTest, AFailedReadKeepsTheLastTallyAndTheOptionIsReadEveryTick) {
  proc_.Write("tcp", Table({{"10.0.0.5", 443}, {"10.0.0.5", 443}, {"10.0.0.6", 80}, {"10.0.0.7", 80}}));
  proc_.Write("tcp6", Table({{"::ffff:10.0.0.5", 8080}}));
  ConnectionMonitor monitor(Options());
  monitor.Tick();
  EXPECT_EQ(monitor.tcp4Tally(), (Tally{{"0.0.0.0:443", 2}, {"0.0.0.0:80", 2}}));
  EXPECT_EQ(monitor.tcp6Tally(), (Tally{{"0.0.0.0:8080", 1}}));

  // A malformed IPv4 table, and the option turned off: the IPv6 tally is not touched
  // either, and the summary still counts both.
  proc_.Write("tcp", std::string(kHeader) + "   0: 0500000A:01BB\n");
  tcpv6_ = false;
  log_->Take();
  monitor.Tick();
  const auto lines = MonitorLines(log_->Take());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ERROR 获取 TCP4 连接信息失败: netstat: not enough fields: 2, [0: 0500000A:01BB]");
  EXPECT_EQ(lines[2], "DEBUG 当前监控的连接: TCP4=2, TCP6=1");
  EXPECT_EQ(monitor.tcp4Tally().size(), 2u);

  // Back on: the IPv6 table is read again.
  tcpv6_ = true;
  proc_.Write("tcp6", std::string(kHeader));
  monitor.Tick();
  EXPECT_THAT(MonitorLines(log_->Take()), ::testing::Contains("DEBUG 获取到 0 个 TCP6 连接"));
  EXPECT_THAT(monitor.tcp6Tally(), IsEmpty());
}

TEST_F(MonitorTest, RunSetsTheReadyFlagBeforeTheFirstTick) {
  proc_.Write("tcp", Table({{"10.0.0.5", 443}}));
  proc_.Write("tcp6", std::string(kHeader));
  std::stop_source stop;
  std::vector<bool> ready_at_sleep;
  clock_.on_sleep = [&] {
    ready_at_sleep.push_back(ready_.load());
    if (clock_.sleeps == 3) stop.request_stop();
  };
  ConnectionMonitor(Options()).Run(stop.get_token());
  EXPECT_THAT(ready_at_sleep, ElementsAre(true, true, true));
  // Two ticks ran between the three sleeps.
  int ticks = 0;
  for (const auto& line : log_->Take()) ticks += line.starts_with("DEBUG TCP 连接监控周期耗时: ");
  EXPECT_EQ(ticks, 2);
}

TEST_F(MonitorTest, LogsOnceWhenItStretchesItsPeriodAndOnceWhenItIsBack) {
  proc_.Write("tcp", std::string(kHeader));
  proc_.Write("tcp6", std::string(kHeader));
  // The option is read once per tick, between its scans: there the scan "takes" its time.
  // Three long scans, 59 short ones, a long one, 60 short ones, a scan just over the tenth.
  std::vector<std::chrono::nanoseconds> scans;
  for (auto took : Scans({{2, 50ms}, {1, 150ms}, {1, 3000ms}, {1, 250ms}, {59, 50ms}, {1, 120ms}, {60, 50ms}})) {
    scans.push_back(took);
  }
  scans.push_back(100'200us);
  std::size_t ticks = 0;
  std::stop_source stop;
  MonitorStats stats;
  auto options = Options();
  options.stats = &stats;
  options.tcpv6 = [&] {
    clock_.time += scans[ticks++];
    if (ticks == scans.size()) stop.request_stop();
    return true;
  };
  ConnectionMonitor(options).Run(stop.get_token());
  std::vector<std::string> info;
  for (const auto& line : log_->Take()) {
    if (!line.starts_with("DEBUG ")) info.push_back(line);
  }
  // At info nothing else: the tables are empty, so the passes count nothing.
  EXPECT_THAT(info, ElementsAre("INFO TCP 连接监控扫描耗时超过周期的十分之一: 150ms，监控周期延长至 1.5s",
                                "INFO TCP 连接监控扫描耗时回到周期的十分之一以内: 50ms，监控周期恢复为 1s",
                                "INFO TCP 连接监控扫描耗时超过周期的十分之一: 101ms，监控周期延长至 1.002s"));
  EXPECT_EQ(ticks, scans.size());
  // The figures of the last tick: stretched to ten times its scan.
  EXPECT_EQ(stats.scans.load(), scans.size());
  EXPECT_NEAR(stats.scan_duration_seconds.load(), 0.1002, 1e-6);
  EXPECT_NEAR(stats.interval_seconds.load(), 1.002, 1e-6);
}

TEST_F(MonitorTest, WatcherLogsOnceTheFlagIsSetOrWarnsAfterFiftyTests) {
  const struct {
    const char* name;
    int set_after_sleeps;  // 0: set before the first test; -1: never
    int sleeps;
    std::vector<std::string> lines;
  } cases[] = {
      {"already set", 0, 0, {"INFO TCP连接监控初始化完成，耗时: 0s"}},
      {"set during the first sleep", 1, 1, {"INFO TCP连接监控初始化完成，耗时: 100ms"}},
      {"set during the 49th sleep", 49, 49, {"INFO TCP连接监控初始化完成，耗时: 4.9s"}},
      // Too late for the last test inside the loop, in time for the one after it.
      {"set during the 50th sleep", 50, 50, {}},
      {"never set", -1, 50, {"WARNING TCP连接监控初始化可能未完成，请检查日志"}},
  };
  for (const auto& c : cases) {
    FakeClock fake;
    std::atomic<bool> ready{c.set_after_sleeps == 0};
    fake.on_sleep = [&] {
      if (fake.sleeps == c.set_after_sleeps) ready = true;
    };
    log_->Take();
    WatchMonitorStart(ready, fake.Clock());
    EXPECT_EQ(fake.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(log_->Take(), c.lines) << c.name;
  }
}

// The monitor ticking on its own thread while scrapes run passes on others, all over the
// process-wide `firstSeen`, with connections coming and going. Run under ThreadSanitizer
// too. An endpoint in both tables (10.0.0.5:443, also IPv4-mapped in the IPv6 table) is
// counted by every pass and must keep its first time; the one that comes and goes must be
// logged new and closed strictly by turns.
TEST_F(MonitorTest, ScrapesAndTicksShareFirstSeen) {
  const std::string with_b = Table({{"10.0.0.5", 443}, {"10.0.0.6", 80}, {"10.0.0.6", 80}});
  const std::string without_b = Table({{"10.0.0.5", 443}});
  proc_.Write("tcp", with_b);
  proc_.Write("tcp6", Table({{"::ffff:10.0.0.5", 443}}));
  TCPConnectionDetailed scrape(NewMetrics("m", "h", {"port", "tcp_version"}), proc_.path());
  const prom::MetricSink discard = [](prom::ConstMetric) {};
  scrape.Collect(discard);  // also sweeps what earlier tests left in the table
  const auto first_time = firstSeen.Snapshot().at("10.0.0.5:443");
  log_->Take();

  std::promise<void> finished;
  std::thread work([&] {
    std::stop_source stop;
    auto options = Options();
    options.clock = SystemMonitorClock();
    options.period = 1ms;
    options.first_seen = &firstSeen;
    std::jthread monitor([&] { ConnectionMonitor(options).Run(stop.get_token()); });
    std::vector<std::jthread> scrapers;
    for (int i = 0; i < 3; ++i) {
      scrapers.emplace_back([&] {
        for (int n = 0; n < 200; ++n) scrape.Collect(discard);
      });
    }
    for (int n = 0; n < 100; ++n) {
      proc_.Write("tcp", n % 2 ? with_b : without_b);
      std::this_thread::sleep_for(500us);
    }
    scrapers.clear();
    stop.request_stop();
    monitor.join();
    finished.set_value();
  });
  if (finished.get_future().wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "monitor and scrapes still running after 60 s: deadlock\n");
    std::_Exit(1);
  }
  work.join();

  proc_.Write("tcp", without_b);
  scrape.Collect(discard);
  const auto seen = firstSeen.Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.at("10.0.0.5:443"), first_time);

  int b_state = 1;  // 1: in the table (the first scrape added it), 0: out
  int b_changes = 0;
  for (const auto& line : log_->Take()) {
    ASSERT_NE(line, "DEBUG 新连接首次出现: 10.0.0.5:443");
    ASSERT_NE(line, "DEBUG 连接已关闭，移除跟踪: 10.0.0.5:443");
    if (line == "DEBUG 新连接首次出现: 10.0.0.6:80") {
      ASSERT_EQ(b_state, 0) << "added twice";
      b_state = 1;
      ++b_changes;
    } else if (line == "DEBUG 连接已关闭，移除跟踪: 10.0.0.6:80") {
      ASSERT_EQ(b_state, 1) << "removed twice";
      b_state = 0;
      ++b_changes;
    }
  }
  EXPECT_EQ(b_state, 0);
  EXPECT_GT(b_changes, 2);
}

}  // namespace
}  // namespace conntally::metrics
