// The connection monitor: a background thread that scans the kernel's TCP socket tables
// once a second and reports what it sees in the service log, and the start watcher, a
// short-lived thread that logs whether the monitor came up.
//
// Every tick reads the IPv4 table and, while the `tcp.tcpv6` option is on, the IPv6 table,
// keeping only ESTABLISHED rows, and runs a tally pass over each (which updates the shared
// `firstSeen`). Once a count source is open (`tcp.source=ebpf`), a tick asks it for both
// tables' groups in one read instead, each group standing for as many rows as it counts,
// so it reads no socket table at all. The monitor's tallies only feed its own log lines:
//   debug  "获取到 N 个 TCP4 连接" / "获取到 N 个 TCP6 连接"   rows read from each table
//   error  "获取 TCP4 连接信息失败: <error>" (TCP6 alike)     a failed read; the tally keeps
//                                                               its last content
//   debug  "TCP 连接监控周期耗时: <duration>"                 time the tick took
//   debug  "当前监控的连接: TCP4=N, TCP6=M"                   ports (not connections) in
//                                                               each tally; left out when
//                                                               both are empty
// While scans are short, ticks come at a fixed rate, the first one period after the start.
// A tick that falls due while a scan is still running waits for it, at most one; the
// others that fall due during the same scan are dropped, so a stalled scan never causes a
// burst of catch-up ticks.
//
// On a busy host a tick's scans take long (about 0.7 s for 400,000 rows), and ticking once
// a second would keep a core busy. So the monitor spends at most a tenth of its time
// scanning: after a tick that took more than a tenth of the period, the next one falls due
// nine times that tick's time after it ended (at most five minutes after, so that a scan
// that stalled does not silence the monitor for hours); after a tick within the tenth, on
// the next mark of the one-second grid. Two info lines, no more than once each per episode:
//   info  "TCP 连接监控扫描耗时超过周期的十分之一: <took>，监控周期延长至 <interval>"
//         on the first long tick; <interval> runs from its start to the next tick's. Long
//         ticks that follow change the interval without a line.
//   info  "TCP 连接监控扫描耗时回到周期的十分之一以内: <took>，监控周期恢复为 <period>"
//         once 60 ticks in a row have stayed within the tenth (they are back on the grid
//         from the first of them on). Waiting for a run of them keeps scans that take
//         about a tenth, now a little more and now a little less, from logging a pair of
//         lines per tick. Both times are rounded up to the millisecond.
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
#include <vector>

#include "metrics/self_stats.h"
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

// How the ticker spreads out its ticks when they take long (see RunTicker).
struct TickerStretch {
  // A tick that takes longer than period / `above` stretches the schedule ...
  int above = 10;
  // ... so that the next one falls due `factor` times its time after it ended ...
  int factor = 9;
  // ... but no later than this after it ended.
  std::chrono::nanoseconds longest_wait = std::chrono::minutes(5);
  // The schedule counts as back on the grid after this many short ticks in a row.
  int settle_ticks = 60;

  // Called on the first long tick after the schedule was on the grid: the tick's time and
  // the span from its start to the next tick's.
  std::function<void(std::chrono::nanoseconds took, std::chrono::nanoseconds interval)> stretched;
  // Called on the `settle_ticks`-th short tick in a row after a stretch, with its time.
  std::function<void(std::chrono::nanoseconds took)> settled;
  // Called after every tick with its time and the span from its start to the next tick's
  // (the period while the schedule is on the grid).
  std::function<void(std::chrono::nanoseconds took, std::chrono::nanoseconds interval)> ticked;
};

// Calls `tick` at start + period, start + 2 × period, … where start is `clock.now()` on
// entry, as long as each tick takes at most period / `stretch.above`. A tick that falls
// due while `tick` runs is served as soon as it returns; further ones that fall due
// meanwhile are dropped, and the schedule stays on the same grid. After a tick that took
// longer, the next one falls due `stretch.factor` times its time after it returned (at
// most `stretch.longest_wait` after), off the grid; the first short tick after that brings
// the schedule back to the grid's next mark. Returns only after a stop is requested
// through `stop` (checked before each tick); a token without a stop source never stops it.
void RunTicker(const MonitorClock& clock, std::chrono::nanoseconds period, const std::function<void()>& tick,
               std::stop_token stop = {}, const TickerStretch& stretch = {});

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
    // Where each tick's time, period and failed reads are counted; `monitorStats` outside
    // tests.
    MonitorStats* stats = &monitorStats;
    // Read once per tick: the open count source, or null to read the tables. The eBPF
    // source once the options opened it, outside tests.
    std::function<sockets::CountSource*()> source = OpenedCountSource;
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
  Tally tcp4Tally() const { return ToTally(tcp4Tally_); }
  Tally tcp6Tally() const { return ToTally(tcp6Tally_); }

 private:
  // Reads the IPv4 or the IPv6 table, runs the pass into its tally on success, logs
  // either way.
  void Scan(bool v6);
  // Both tables' scans from one read of `source`.
  void ScanSource(sockets::CountSource& source, bool tcpv6);
  // The end of a scan that read `established` rows into `pass`, or failed with `error`.
  void EndScan(bool v6, TallyPass& pass, std::size_t established, const util::Status& read,
               FirstSeen::TimePoint pass_time);

  Options options_;
  // Each tally is kept as its pass returned it, one small record per port: as text keys in
  // a map it would take a node of about 64 bytes per port, built afresh every second while
  // the previous one is still held (half a megabyte at 10,000 ports, and as much again
  // left as holes in the heap).
  std::vector<PortCount> tcp4Tally_;
  std::vector<PortCount> tcp6Tally_;
  // The IPv6 endpoints already warned of, so that each is warned of once while it stays.
  WarnedEndpoints warned_;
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
