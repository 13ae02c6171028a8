#!/usr/bin/python3
"""What the connection monitor costs an idle daemon: its CPU share of a core with 10,000,
50,000 and 200,000 loopback connections held open, with and without --no-tcp.tcpv6, the
spacing of its ticks, and /healthz latency meanwhile.

Run as root from the repository (see bench/README.md, "Connection monitor at scale"):

    /usr/bin/python3 bench/monitor_cpu.py --build build --compare-daemon <other conn_tally>

For each connection count the script enters a fresh network namespace (and, once, a
private mount namespace), has hold_connections open the connections (N connections are
2N ESTABLISHED rows in /proc/net/tcp; a count N+M adds M IPv6 connections, 2M rows in
/proc/net/tcp6), and then, --repetitions times, starts each daemon
variant in turn on loopback (the build under test and the one given with
--compare-daemon, each with the IPv6 scan on, the default, and off) and, after
--warmup seconds, watches it for --seconds:

  - its CPU over the window, from /proc/<pid>/stat (utime + stime) and, exactly, from the
    process's CPU-time clock, as a share of one core; and the monitor thread's alone
    (the thread named "monitor", from its schedstat);
  - /healthz latency: one GET on a new connection every --healthz-interval seconds
    through the window (their own CPU is a small part of the process's: the monitor
    thread's share is the monitor alone);
  - its ticks: the times of its info lines from the IPv4 pass ("当前跟踪的连接数", one a
    tick while connections are counted), so the gaps between them and the number of
    ticks in the window; and the monitor's own schedule lines.

Variants run one after the other, never two at once, in rotating order. Beside them, the
floor of a tick's reads: read_table's CPU for /proc/net/tcp and /proc/net/tcp6.

Everything is bounded (--time-limit, a timeout on every wait); processes started here die
with it, the namespaces vanish with their last process. Output: Markdown on standard
output, every measurement with --json; the daemons' logs stay in the temporary directory
named at the end.
"""

import argparse
import datetime
import json
import os
import re
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, build_tools, fresh_network_namespace, http_get, launch_daemon,  # noqa: E402
                      machine_line, measure_read, need_root, percentile, prepare, process_cpu_ns, require_built,
                      start_holder, stop, stop_holder, thread_cpu_ns, thread_names, user_system_ms)

TICK_LINE = "当前跟踪的连接数"
SCHEDULE_LINES = ("监控周期延长至", "监控周期恢复为")
LOG_TIME = re.compile(r"^\[(\w+)\] (\S+)\s")
SAMPLE_SECONDS = 0.1
BUSY_NS = 2_000_000  # monitor CPU in one sample interval that counts as working


def stat_cpu_s(pid):
    """utime + stime of the whole process, seconds (/proc/<pid>/stat, clock ticks)."""
    return sum(user_system_ms(pid)) / 1e3


def monitor_tid(pid):
    return next((tid for tid, name in thread_names(pid).items() if name == "monitor"), None)


def log_times(path):
    """(time of each tick line, schedule lines) from a daemon's log file."""
    ticks, schedule = [], []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LOG_TIME.match(line)
                if not m:
                    continue
                if TICK_LINE in line:
                    # RFC 3339 with nanoseconds: keep microseconds for fromisoformat.
                    stamp = re.sub(r"(\.\d{6})\d*", r"\1", m.group(2))
                    ticks.append(datetime.datetime.fromisoformat(stamp).timestamp())
                elif any(s in line for s in SCHEDULE_LINES):
                    schedule.append(line.split("]:", 1)[-1].strip())
    except FileNotFoundError:
        pass
    return ticks, schedule


def cycle_share(samples):
    """The monitor thread's and the process's CPU share over whole monitor cycles: from the
    start of the first tick seen in the window to the start of the last one. A tick starts
    where the monitor thread, idle over one sample interval, uses CPU in the next. None when
    fewer than two starts are seen (a monitor that never rests)."""
    starts = []
    for i in range(2, len(samples)):
        busy = samples[i][2] - samples[i - 1][2] > BUSY_NS
        was_idle = samples[i - 1][2] - samples[i - 2][2] <= BUSY_NS
        if busy and was_idle:
            starts.append(i - 1)
    if len(starts) < 2:
        return None
    (t0, p0, m0), (t1, p1, m1) = samples[starts[0]], samples[starts[-1]]
    return {"cycles": len(starts) - 1, "seconds": t1 - t0, "monitor_share": (m1 - m0) / 1e9 / (t1 - t0),
            "cpu_share": (p1 - p0) / 1e9 / (t1 - t0)}


def wait_ticks(proc, log_path, count, timeout):
    """Until the daemon's log shows `count` ticks (its first, with every connection new to
    it, is slow), at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if len(log_times(log_path)[0]) >= count:
            return True
        time.sleep(0.2)
    return False


def watch(binary, extra, args, workdir, label):
    """One daemon variant: start, let it settle, watch for args.seconds, stop."""
    log_path = os.path.join(workdir, f"{label}.log")
    proc = launch_daemon(binary, DAEMON_PORT, workdir, label, extra)
    try:
        settled = wait_ticks(proc, log_path, 2, args.settle_timeout)
        time.sleep(args.warmup)
        tid = monitor_tid(proc.pid)
        if tid is None:
            raise RuntimeError(f"{binary}: no thread named monitor")
        t0, stat0, cpu0 = time.monotonic(), stat_cpu_s(proc.pid), process_cpu_ns(proc.pid)
        wall_t0 = time.time()
        samples = []  # (time, process CPU ns, monitor thread CPU ns)
        latencies = []
        next_request, next_sample = t0, t0
        while True:
            now = time.monotonic()
            if now - t0 >= args.seconds:
                break
            if now >= next_sample:
                samples.append((now, process_cpu_ns(proc.pid), thread_cpu_ns(proc.pid).get(tid, 0)))
                next_sample += SAMPLE_SECONDS
            if now >= next_request:
                reply = http_get(DAEMON_PORT, "/healthz", timeout=30)
                if reply["status"] != 200:
                    raise RuntimeError(f"/healthz: status {reply['status']}")
                latencies.append(reply["wall_ms"])
                next_request += args.healthz_interval
            time.sleep(max(0.0, min(next_request, next_sample, t0 + args.seconds) - time.monotonic()))
        elapsed = time.monotonic() - t0
        stat1, cpu1 = stat_cpu_s(proc.pid), process_cpu_ns(proc.pid)
    finally:
        stop(proc)
    ticks, schedule = log_times(log_path)
    window = [t for t in ticks if wall_t0 <= t <= wall_t0 + elapsed]
    gaps = [b - a for a, b in zip(ticks[1:], ticks[2:])]  # the first tick's own gap left out
    return {"seconds": elapsed, "settled": settled, "stat_share": (stat1 - stat0) / elapsed,
            "cpu_share": (cpu1 - cpu0) / 1e9 / elapsed,
            "monitor_share": (samples[-1][2] - samples[0][2]) / 1e9 / (samples[-1][0] - samples[0][0]),
            "cycles": cycle_share(samples), "healthz_ms": latencies, "ticks_in_window": len(window),
            "tick_gaps_s": gaps, "schedule_lines": schedule, "exit": proc.returncode}


def run_count(count, variants, args, tools, workdir, deadline):
    """count: "N" IPv4 connections, or "N+M" with M IPv6 ones beside them."""
    n, _, n6 = count.partition("+")
    n, n6 = int(n), int(n6 or 0)
    fresh_network_namespace()
    t0 = time.monotonic()
    holders = [start_holder(tools["hold_connections"], n, args.first_port, args.server_ports, timeout=900)]
    r = {"connections": n, "connections6": n6, "runs": {name: [] for name, _, _ in variants}}
    try:
        if n6:
            holders.append(start_holder(tools["hold_connections"], n6, args.first_port + args.server_ports,
                                        args.server_ports, timeout=900, kind="6"))
        r["hold_seconds"] = time.monotonic() - t0
        read = tools["read_table"]
        r["rows"] = measure_read(read, 0)["rows"]
        r["rows6"] = measure_read(read, 0, "/proc/net/tcp6")["rows"]
        floor = {"tcp": [], "tcp6": []}
        for rep in range(args.repetitions):
            for table in floor:
                floor[table].append(measure_read(read, 256, f"/proc/net/{table}")["cpu_ms"])
            k = rep % len(variants)
            for name, binary, extra in variants[k:] + variants[:k]:
                if time.monotonic() > deadline - args.seconds - args.warmup - 30:
                    print(f"... time limit near: {name} at {n} left out", file=sys.stderr, flush=True)
                    continue
                print(f"... {n} connections, {name}, repetition {rep + 1}", file=sys.stderr, flush=True)
                label = f"{name.replace(' ', '')}-{count}-{rep}"
                r["runs"][name].append(watch(binary, extra, args, workdir, label))
        r["read_cpu_ms"] = {table: statistics.median(v) for table, v in floor.items() if v}
        return r
    finally:
        for holder in reversed(holders):
            stop_holder(holder)


def med(values, scale=100.0, form="{:.1f}"):
    values = [v for v in values if v is not None]
    return form.format(scale * statistics.median(values)) if values else "—"


def report(results, variants, args):
    print(f"## Connection monitor at scale, idle daemon ({machine_line()})\n")
    print(f"`{' '.join(sys.argv)}`; medians of {args.repetitions} windows of {args.seconds:.0f} s each (from "
          f"{args.warmup:.0f} s after the daemon's second tick), variants one at a time in rotating order; /healthz "
          f"every {args.healthz_interval * 1000:.0f} ms on a new connection meanwhile, percentiles over all "
          f"windows.\n")
    print("| connections | rows tcp / tcp6 | read floor tcp + tcp6, CPU ms | variant | process, window (stat) "
          "| process, whole cycles | monitor thread, whole cycles | ticks per window | tick gap median (min–max) s "
          "| /healthz p50 / p99 / max ms |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for count, r in results.items():
        n = f"{r['connections']:,}" + (f" + {r['connections6']:,} IPv6" if r["connections6"] else "")
        floor = r.get("read_cpu_ms", {})
        for name, _, _ in variants:
            runs = r["runs"][name]
            if not runs:
                continue
            gaps = [g for run in runs for g in run["tick_gaps_s"]]
            lat = [ms for run in runs for ms in run["healthz_ms"]]
            gap_text = f"{statistics.median(gaps):.2f} ({min(gaps):.2f}–{max(gaps):.2f})" if gaps else "—"
            # A monitor that never rests has no cycles: its whole window is the figure.
            cycles = [x["cycles"] or {"cpu_share": x["cpu_share"], "monitor_share": x["monitor_share"]} for x in runs]
            print(f"| {n} | {r['rows']:,} / {r['rows6']:,} | {floor.get('tcp', 0):.0f} + {floor.get('tcp6', 0):.0f} "
                  f"| {name} | {med(x['stat_share'] for x in runs)} % | {med(c['cpu_share'] for c in cycles)} % "
                  f"| {med(c['monitor_share'] for c in cycles)} % "
                  f"| {med((x['ticks_in_window'] for x in runs), 1, '{:.0f}')} | {gap_text} "
                  f"| {percentile(lat, 50):.2f} / {percentile(lat, 99):.2f} / {max(lat):.2f} |")
    print("\nShares are of one core. Whole cycles: from the start of the first tick in the window to the start "
          "of the last (the whole window for a monitor that never rests).\n")
    print("The monitor's schedule lines (first window of each variant):\n")
    for count, r in results.items():
        for name, _, _ in variants:
            runs = r["runs"][name]
            if runs and runs[0]["schedule_lines"]:
                print(f"- {count}, {name}: " + "; ".join(f"`{line}`" for line in runs[0]["schedule_lines"][:3]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--compare-daemon", metavar="BINARY", help="another conn_tally build, watched the same way")
    parser.add_argument("--connections", default="10000,50000,200000",
                        help="comma-separated counts of IPv4 connections; N+M: M IPv6 ones beside N IPv4 ones")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=30, help="length of each watched window")
    parser.add_argument("--warmup", type=float, default=1, help="seconds after the second tick")
    parser.add_argument("--settle-timeout", type=float, default=150,
                        help="longest wait for the daemon's second tick before the window")
    parser.add_argument("--healthz-interval", type=float, default=0.2, help="seconds between /healthz requests")
    parser.add_argument("--no-tcp6-variants", action="store_true", help="leave out the --no-tcp.tcpv6 variants")
    parser.add_argument("--server-ports", type=int, default=100)
    parser.add_argument("--first-port", type=int, default=100, help="below the ephemeral range")
    parser.add_argument("--time-limit", type=int, default=3600, help="seconds for the whole run")
    parser.add_argument("--json", help="write every measurement to this file")
    args = parser.parse_args()
    need_root("monitor_cpu", "network and mount namespaces")
    if not 1 <= args.repetitions <= 20 or not 5 <= args.seconds <= 300 or args.healthz_interval < 0.01:
        sys.exit("monitor_cpu: --repetitions 1..20, --seconds 5..300, --healthz-interval at least 0.01")
    tools = build_tools(args.build, ["conn_tally", "read_table", "hold_connections"])
    require_built("monitor_cpu", tools.values())
    builds = [("new", tools["conn_tally"])]
    if args.compare_daemon:
        if not os.access(args.compare_daemon, os.X_OK):
            sys.exit(f"monitor_cpu: {args.compare_daemon} is not an executable")
        builds.append(("base", os.path.abspath(args.compare_daemon)))
    variants = []
    for name, binary in builds:
        variants.append((name, binary, []))
        if not args.no_tcp6_variants:
            variants.append((f"{name} --no-tcp.tcpv6", binary, ["--no-tcp.tcpv6"]))

    deadline = time.monotonic() + args.time_limit - 30
    workdir = prepare("monitor_cpu", args.time_limit, "monitor_cpu-")
    results = {}
    for count in args.connections.split(","):
        print(f"... {count} connections", file=sys.stderr, flush=True)
        results[count] = run_count(count, variants, args, tools, workdir, deadline)
        if args.json:  # after every count, so that a run cut short keeps what it measured
            with open(args.json, "w") as f:
                json.dump({"args": vars(args), "machine": machine_line(), "results": results}, f, indent=1)
    signal.alarm(0)
    report(results, variants, args)
    print(f"# the daemons' logs: {workdir}", file=sys.stderr)


if __name__ == "__main__":
    main()
