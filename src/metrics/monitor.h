// The connection monitor: a background thread that scans the kernel's TCP socket tables
// once a second and reports what it sees in the service log, and the start watcher, a
// short-lived thread that logs whether the monitor came up.
//
// Every tick reads the IPv4 table and, while the `tcp.tcpv6` option is on, the IPv6 table,
// keeping only ESTABLISHED rows, and runs a tally pass over each (which updates the shared
// `firstSeen`). The monitor's tallies only feed its own log lines:
//   debug  "获取到 N 个 TCP4 连接" / "获取到 N 个 TCP6 连接"   rows read from each table
//   error  "获取 TCP4 连接信息失败: <error>" (TCP6 alike)     a failed read; the tally keeps
//                                                               its last content
//   debug  "TCP 连接监控周期耗时: <duration>"                 time the tick took
//   debug  "当前监控的连接: TCP4=N, TCP6=M"                   ports (not connections) in
//                                                               each tally; left out when
//                                                               both are empty
// Ticks come at a fixed rate, the first one period after the start. A tick that falls due
// while a scan is still running waits for it, at most one; the others that fall due during
// the same scan are dropped, so a stalled scan never causes a burst of catch-up ticks.
//
// The monitor is started at process start, before the options are parsed and logging is
// set up, and is never stopped: it ends with the process. The monitor thread owns its
// tallies; `monitorReady` is the one flag it shares with the watcher, and `firstSeen` (under
// its own lock) the one table it shares with scrapes. Clock, sleep, period and the process
// file system's mount point can be replaced so tests run the same code quickly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "metrics/tally.h"
#include "metrics/tcp_options.h"

namespace conntally::metrics {

// Set once by the monitor as it starts, never cleared; read by the start watcher.
extern std::atomic<bool> monitorReady;

// Time as the monitor and the watcher see it. `SystemMonitorClock` is the steady clock and
// the thread's own sleeps; tests give their own functions.
struct MonitorClock {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::function<TimePoint()> now;
  // Returns at once when `deadline` has passed.
  std::function<void(TimePoint deadline)> sleep_until;
  std::function<void(std::chrono::nanoseconds span)> sleep_for;
};

MonitorClock SystemMonitorClock();

// Calls `tick` at start + period, start + 2 × period, … where start is `clock.now()` on
// entry. A tick that falls due while `tick` runs is served as soon as it returns; further
// ones that fall due meanwhile are dropped, and the schedule stays on the same grid. Returns
// only after a stop is requested through `stop` (checked before each tick); a token without
// a stop source never stops it.
void RunTicker(const MonitorClock& clock, std::chrono::nanoseconds period, const std::function<void()>& tick,
               std::stop_token stop = {});

class ConnectionMonitor {
 public:
  struct Options {
    // Mount point of the process file system whose "net/tcp" and "net/tcp6" are read.
    std::string proc_root = "/proc";
    std::chrono::nanoseconds period = std::chrono::seconds(1);
    MonitorClock clock = SystemMonitorClock();
    // Read once per tick: whether the IPv6 table is scanned. The `tcp.tcpv6` option value.
    std::function<bool()> tcpv6 = TcpV6Option;
    // The table the passes update; `firstSeen` outside tests.
    FirstSeen* first_seen = &firstSeen;
    // Set as the monitor starts; `monitorReady` outside tests.
    std::atomic<bool>* ready = &monitorReady;
  };

  explicit ConnectionMonitor(Options options);
  ConnectionMonitor(const ConnectionMonitor&) = delete;
  ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

  // Empties both tallies, sets the ready flag, then ticks until `stop` asks to stop (never
  // with the default token).
  void Run(std::stop_token stop = {});

  // One tick's scan and log lines.
  void Tick();

  // The tallies of the last successful pass over each table.
  const Tally& tcp4Tally() const { return tcp4Tally_; }
  const Tally& tcp6Tally() const { return tcp6Tally_; }

 private:
  // Reads the IPv4 or the IPv6 table, runs the pass into its tally on success, logs
  // either way.
  void Scan(bool v6);

  Options options_;
  Tally tcp4Tally_;
  Tally tcp6Tally_;
};

// The body of the monitor thread: a ConnectionMonitor over "/proc" with the `tcp.tcpv6`
// option, one-second ticks and the process-wide `firstSeen` and `monitorReady`. Never
// returns.
[[noreturn]] void monitorConnections();

// The body of the start watcher: tests `ready` up to 50 times, 100 ms apart, and logs at
// info "TCP连接监控初始化完成，耗时: <duration>" with the time since it began as soon as the
// flag is set, or, if the flag is still not set after the 50th sleep, logs at warn
// "TCP连接监控初始化可能未完成，请检查日志". A flag set only during the 50th sleep gives
// neither line.
void WatchMonitorStart(const std::atomic<bool>& ready, const MonitorClock& clock);

// WatchMonitorStart on `monitorReady` with the system clock; returns within about five
// seconds.
void watchMonitorStart();

// Starts the monitor thread, then the watcher thread; both are detached and run beside the
// caller (the monitor until the process exits). Call once, at process start.
void StartMonitor();

}  // namespace conntally::metrics
