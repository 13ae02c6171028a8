#include "metrics/monitor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "logging/log.h"
#include "sockets/table.h"
#include "util/duration.h"

namespace conntally::metrics {
namespace {

using logging::Level;
using std::chrono::nanoseconds;
using TimePoint = MonitorClock::TimePoint;

// The start watcher tests the flag at most this often, this far apart.
constexpr int kWatchTests = 50;
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

nanoseconds Since(const MonitorClock& clock, TimePoint start) {
  return std::chrono::duration_cast<nanoseconds>(clock.now() - start);
}

}  // namespace

std::atomic<bool> monitorReady{false};

MonitorClock SystemMonitorClock() {
  return MonitorClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep_until = [](TimePoint deadline) { std::this_thread::sleep_until(deadline); },
      .sleep_for = [](nanoseconds span) { std::this_thread::sleep_for(span); },
  };
}

void RunTicker(const MonitorClock& clock, nanoseconds period, const std::function<void()>& tick,
               std::stop_token stop, const TickerStretch& stretch) {
  const TimePoint start = clock.now();
  TimePoint due = start + period;
  bool stretched = false;
  int short_ticks = 0;  // in a row, since the last long one
  for (;;) {
    clock.sleep_until(due);
    if (stop.stop_requested()) return;
    const TimePoint began = clock.now();
    tick();
    const TimePoint ended = clock.now();
    const nanoseconds took = ended - began;
    if (took * stretch.above > period) {
      // Rest `factor` times as long as the tick worked, bounded: a scan that stalled for an
      // hour says nothing about the next one.
      const nanoseconds wait =
          took > stretch.longest_wait / stretch.factor ? stretch.longest_wait : took * stretch.factor;
      due = ended + wait;
      short_ticks = 0;
      if (!stretched) {
        stretched = true;
        if (stretch.stretched) stretch.stretched(took, due - began);
      }
      if (stretch.ticked) stretch.ticked(took, due - began);
      continue;
    }
    // The next tick falls due at the first mark of the grid after this one began. If the
    // tick outlasted it, that one waited for it and is served at once; the marks after it
    // that have also passed are dropped. After a stretch this is where the schedule meets
    // the grid again.
    due = start + period * ((std::max(began, due) - start) / period + 1);
    if (stretched && ++short_ticks == stretch.settle_ticks) {
      stretched = false;
      if (stretch.settled) stretch.settled(took);
    }
    if (stretch.ticked) stretch.ticked(took, period);
  }
}

ConnectionMonitor::ConnectionMonitor(Options options) : options_(std::move(options)) {}

void ConnectionMonitor::Run(std::stop_token stop) {
  tcp4Tally_.clear();
  tcp6Tally_.clear();
  options_.ready->store(true, std::memory_order_release);
  const auto ms = [](nanoseconds d) { return util::DurationText(std::chrono::ceil<std::chrono::milliseconds>(d)); };
  TickerStretch stretch{
      .stretched =
          [&](nanoseconds took, nanoseconds interval) {
            logging::Logf(Level::kInfo, "TCP 连接监控扫描耗时超过周期的十分之一: {}，监控周期延长至 {}", ms(took),
                          ms(interval));
          },
      .settled =
          [&](nanoseconds took) {
            logging::Logf(Level::kInfo, "TCP 连接监控扫描耗时回到周期的十分之一以内: {}，监控周期恢复为 {}", ms(took),
                          util::DurationText(options_.period));
          },
      .ticked =
          [&](nanoseconds took, nanoseconds interval) {
            MonitorStats& stats = *options_.stats;
            stats.scan_duration_seconds.store(std::chrono::duration<double>(took).count(), std::memory_order_relaxed);
            stats.interval_seconds.store(std::chrono::duration<double>(interval).count(), std::memory_order_relaxed);
            stats.scans.fetch_add(1, std::memory_order_relaxed);
          },
  };
  RunTicker(options_.clock, options_.period, [this] { Tick(); }, stop, stretch);
}

void ConnectionMonitor::Tick() {
  const TimePoint start = options_.clock.now();
  if (sockets::CountSource* source = options_.source ? options_.source() : nullptr) {
    ScanSource(*source, options_.tcpv6());
  } else {
    Scan(/*v6=*/false);
    if (options_.tcpv6()) Scan(/*v6=*/true);
  }
  logging::Logf(Level::kDebug, "TCP 连接监控周期耗时: {}", util::DurationText(Since(options_.clock, start)));
  if (tcp4Tally_.empty() && tcp6Tally_.empty()) return;
  logging::Logf(Level::kDebug, "当前监控的连接: TCP4={}, TCP6={}", tcp4Tally_.size(), tcp6Tally_.size());
}

void ConnectionMonitor::Scan(bool v6) {
  // The ESTABLISHED rows are counted as they are decoded; none is kept.
  const FirstSeen::TimePoint pass_time = FirstSeen::Clock::now();
  TallyPass pass;
  std::size_t established = 0;
  const auto count = [&](const sockets::ConnEntry& entry) {
    if (sockets::isEstablished(entry)) {
      ++established;
      pass.Add(entry);
    }
    return false;
  };
  auto rows = v6 ? sockets::readTCP6Table(options_.proc_root, count)
                 : sockets::readTCP4Table(options_.proc_root, count);
  util::Status read;
  if (!rows) read = std::unexpected(std::move(rows).error());
  EndScan(v6, pass, established, read, pass_time);
}

void ConnectionMonitor::ScanSource(sockets::CountSource& source, bool tcpv6) {
  const FirstSeen::TimePoint pass_time = FirstSeen::Clock::now();
  TallyPass pass4;
  TallyPass pass6;
  std::size_t established4 = 0;
  std::size_t established6 = 0;
  const auto counter = [](TallyPass& pass, std::size_t& established) {
    return [&](const sockets::ConnEntry& entry, std::uint64_t n) {
      if (sockets::isEstablished(entry)) {
        established += n;
        pass.Add(entry, n);
      }
    };
  };
  const sockets::GroupVisitor visit4 = counter(pass4, established4);
  const sockets::GroupVisitor visit6 = counter(pass6, established6);
  const sockets::CountSource::TablesStatus read = source.VisitTables(visit4, tcpv6 ? &visit6 : nullptr);
  EndScan(/*v6=*/false, pass4, established4, read.tcp4, pass_time);
  if (tcpv6) EndScan(/*v6=*/true, pass6, established6, read.tcp4 ? read.tcp6 : read.tcp4, pass_time);
}

void ConnectionMonitor::EndScan(bool v6, TallyPass& pass, std::size_t established, const util::Status& read,
                                FirstSeen::TimePoint pass_time) {
  if (!read) {
    (v6 ? options_.stats->read_errors_tcp6 : options_.stats->read_errors_tcp).fetch_add(1, std::memory_order_relaxed);
    if (v6) {
      logging::Logf(Level::kError, "获取 TCP6 连接信息失败: {}", read.error());
    } else {
      logging::Logf(Level::kError, "获取 TCP4 连接信息失败: {}", read.error());
    }
    return;  // the tally keeps what the last successful pass found
  }
  if (v6) {
    logging::Logf(Level::kDebug, "获取到 {} 个 TCP6 连接", established);
  } else {
    logging::Logf(Level::kDebug, "获取到 {} 个 TCP4 连接", established);
  }
  // Only the IPv6 table has rows to warn of; each endpoint is warned of once while it stays.
  // The monitor's passes track every row, so their counts are all of version 4: one per
  // tally key.
  (v6 ? tcp6Tally_ : tcp4Tally_) = pass.Finish(*options_.first_seen, pass_time, v6 ? &warned_ : nullptr);
}

void monitorConnections() {
  // Named so that tools (top -H, the benchmarks) tell the monitor's work from the scrapes'.
  pthread_setname_np(pthread_self(), "monitor");
  ConnectionMonitor monitor(ConnectionMonitor::Options{});
  monitor.Run();
  std::abort();  // Run without a stop source never returns
}

void WatchMonitorStart(const std::atomic<bool>& ready, const MonitorClock& clock) {
  const TimePoint start = clock.now();
  for (int test = 0; test < kWatchTests; ++test) {
    if (ready.load(std::memory_order_acquire)) {
      logging::Logf(Level::kInfo, "TCP连接监控初始化完成，耗时: {}", util::DurationText(Since(clock, start)));
      break;
    }
    clock.sleep_for(kWatchInterval);
  }
  if (!ready.load(std::memory_order_acquire)) {
    logging::Log(Level::kWarn, "TCP连接监控初始化可能未完成，请检查日志");
  }
}

void watchMonitorStart() { WatchMonitorStart(monitorReady, SystemMonitorClock()); }

void StartMonitor() {
  std::thread(monitorConnections).detach();
  std::thread(watchMonitorStart).detach();
}

}  // namespace conntally::metrics
