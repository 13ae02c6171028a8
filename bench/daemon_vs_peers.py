#!/usr/bin/python3
"""Whole-daemon benchmark: conn_tally side by side with its peers (a metrics exporter that
serves TCP socket counts, a static-file web server) and the kernel's floor (reading the
IPv4 socket table), with 0, 10,000 and 50,000 loopback connections held open.

Run as root from the repository (see bench/README.md, "Daemon beside its peers"):

    /usr/bin/python3 bench/daemon_vs_peers.py --build build

For each connection count the script enters a fresh network namespace (and, once, a
private mount namespace), has hold_connections open the connections (both ends in the
namespace: N connections are 2N ESTABLISHED rows), and starts there, on loopback:

  conn_tally      the daemon under test (--build), port 9669, with --tcp.tcpv6 (--daemon-args);
  other           optionally a second daemon binary (--compare-daemon), port 9670;
  node_exporter   prometheus-node-exporter --collector.disable-defaults --collector.tcpstat,
                  port 9100;
  nginx           2 workers serving a 200-byte static file, port 8080, with a configuration
                  of its own in the temporary directory (nothing is written elsewhere);

and measures

  1. scrape latency: GET /metrics with Accept-Encoding gzip on a new connection (conn_tally,
     other, node_exporter) beside read_table (open, read, close of /proc/net/tcp through a
     256 KiB window, timed in-process: the kernel's floor) and `cat /proc/net/tcp`,
     interleaved in rotating order, --repetitions times; wall at the client, CPU of the
     server process (its CPU-time clock, so threads that come and go count, less the
     daemon's connection monitor threads);
  5. the same scrape without gzip (identity), interleaved with the others;
  4. the connection monitor while idle: its threads' user and system time per tick
     (/proc/<pid>/task/<tid>/stat) over --monitor-seconds, beside the floor of its reads
     (read_table of /proc/net/tcp and /proc/net/tcp6);
  3. memory: RSS after start; RSS after and peak during --memory-scrapes scrapes (at the count
     --memory-at); RSS while --idle-connections keep-alive connections are held to
     conn_tally (at the count --idle-at), with /healthz latency (one request per new
     connection) before and meanwhile;
  2. keep-alive throughput with wrk (--wrk-threads, --wrk-connections, --duration seconds,
     --wrk-runs runs interleaved): conn_tally /metrics beside node_exporter /metrics and
     the read ceiling (cores / read CPU time), conn_tally /healthz beside nginx's static
     file; every reply's status is counted (bench/wrk_status.lua);
  and with --perf, a profile (perf record, DWARF call graphs) of the daemon during a loop
  of scrapes and during wrk on /healthz at the largest count.

Everything is bounded: a time limit for the whole run (--time-limit), a timeout on every
wait and every loop. Processes started here die with it (PR_SET_PDEATHSIG); the namespaces
are unnamed and vanish with their last process. Output: Markdown tables on standard output,
every measurement with --json; logs and profiles stay in the temporary directory named at
the end.
"""

import argparse
import datetime
import itertools
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, KeptAlive, Reader, Timeout, build_tools, children, connect,  # noqa: E402
                      cpu_ns, fresh_network_namespace, http_get, interleave, machine_line, measure_cat,
                      measure_read, memory_kib, need_root, nginx_prefix, percentile, perf_markdown, perf_summarise,
                      prepare, quiesce, raise_open_file_limit, read_reply, request_bytes, require_built, start,
                      start_daemon, start_holder, start_nginx, stop, stop_holder, thread_cpu_ns, timed_get,
                      user_system_ms, wait_port)

OTHER_PORT = DAEMON_PORT + 1
NODE_EXPORTER_PORT = 9100
NGINX_PORT = 8080
RESERVED_PORTS = f"{DAEMON_PORT}-{OTHER_PORT},{NODE_EXPORTER_PORT},{NGINX_PORT}"
STATIC_BYTES = 200
HERE = os.path.dirname(os.path.abspath(__file__))
WRK_SCRIPT = os.path.join(HERE, "wrk_status.lua")
NODE_EXPORTER = "prometheus-node-exporter"


class Deadline:
    """The time left for the whole run, so loops can stop early and say so."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return self.end - time.monotonic()


# ---------------------------------------------------------------------------
# Servers under test


class Target:
    """A server: where to reach it and which threads' CPU is its own."""

    def __init__(self, name, proc, port, path, monitor=()):
        # monitor: the daemon's connection monitor threads, whose work is not a request's
        self.name, self.proc, self.port, self.path, self.monitor = name, proc, port, path, tuple(monitor)

    def pids(self):
        # nginx: the workers serve; the master only watches them.
        return children(self.proc.pid) if self.name == "nginx" else [self.proc.pid]

    def cpu_ns(self):
        return sum(cpu_ns(pid, self.monitor) for pid in self.pids())

    def rss_kib(self):
        return sum(memory_kib(pid)["VmRSS"] for pid in [self.proc.pid] + children(self.proc.pid))

    def quiesce(self):
        return max(quiesce(pid, self.monitor) for pid in self.pids())


def start_node_exporter(workdir, label):
    with open(os.path.join(workdir, f"{label}.out"), "wb") as log:
        proc = start([NODE_EXPORTER, "--collector.disable-defaults", "--collector.tcpstat",
                      f"--web.listen-address=127.0.0.1:{NODE_EXPORTER_PORT}"], stdout=log, stderr=subprocess.STDOUT,
                     cwd=workdir)
    wait_port(NODE_EXPORTER_PORT, proc)
    return proc


# ---------------------------------------------------------------------------
# Measurements


def scrape(target, gzip=True, kept=None):
    """One GET of the target's path on a new connection, or on `kept` (a KeptAlive); CPU of
    the server around it."""
    r = timed_get(target.port, target.path, gzip=gzip, cpu=target.cpu_ns, kept=kept)
    if gzip and target.path == "/metrics" and not r["gzipped"]:
        raise RuntimeError(f"{target.name}: no gzip reply")
    return {key: r[key] for key in ("wall_ms", "cpu_ms", "wire_bytes", "text_bytes", "samples")}


def monitor_user_system_run(t):
    """User and system ms (stat) and exact run ns (schedstat) of a daemon's monitor threads."""
    runs = thread_cpu_ns(t.proc.pid)
    user = system = run = 0
    for tid in t.monitor:
        u, s = user_system_ms(t.proc.pid, tid)
        user, system, run = user + u, system + s, run + runs.get(tid, 0)
    return user, system, run


def monitor_per_tick(targets, seconds):
    """Each daemon's monitor threads over `seconds` of idle time: user and system time from
    the threads' stat, their exact run time from schedstat, per second (one tick a second)."""
    before = {}
    for t in targets:
        before[t.name] = (monitor_user_system_run(t), t.cpu_ns())
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    out = {}
    for t in targets:
        (u0, s0, run0), rest0 = before[t.name]
        u1, s1, run1 = monitor_user_system_run(t)
        out[t.name] = {"seconds": elapsed, "threads": len(t.monitor), "user_ms_per_tick": (u1 - u0) / elapsed,
                       "system_ms_per_tick": (s1 - s0) / elapsed, "run_ms_per_tick": (run1 - run0) / 1e6 / elapsed,
                       "other_threads_ms": (t.cpu_ns() - rest0) / 1e6}
    return out


def scrape_loop(target, count, deadline, budget):
    """`count` gzip scrapes one after the other; stops early when out of time."""
    done, t0 = 0, time.monotonic()
    while done < count and time.monotonic() - t0 < budget and deadline.left() > 60:
        http_get(target.port, target.path, gzip=True)
        done += 1
    return done, time.monotonic() - t0


def memory_after_scrapes(targets, count, deadline, budget):
    """RSS before, RSS after and the peak during `count` scrapes of each target, the targets
    scraped at the same time (one client thread each)."""
    out, threads = {}, []
    for t in targets:
        with open(f"/proc/{t.proc.pid}/clear_refs", "w") as f:
            f.write("5\n")  # peak RSS := current RSS
        out[t.name] = {"rss_before_kib": memory_kib(t.proc.pid)["VmRSS"]}

    def run(t):
        try:
            out[t.name]["scrapes"], out[t.name]["seconds"] = scrape_loop(t, count, deadline, budget)
        except Exception as e:  # reported, not fatal
            out[t.name]["error"] = str(e)

    for t in targets:
        threads.append(threading.Thread(target=run, args=(t,), daemon=True))
        threads[-1].start()
    for th in threads:
        th.join(budget + 60)
    for t in targets:
        t.quiesce()
        mem = memory_kib(t.proc.pid)
        out[t.name].update({"rss_after_kib": mem["VmRSS"], "hwm_kib": mem["VmHWM"]})
    return out


def healthz_latencies(port, count):
    """`count` GET /healthz one after the other, each on a new connection: ms each."""
    times = []
    for _ in range(count):
        reply = http_get(port, "/healthz", timeout=30)
        if reply["status"] != 200:
            raise RuntimeError(f"/healthz: status {reply['status']}")
        times.append(reply["wall_ms"])
    return times


def idle_connections(target, count, requests, deadline):
    """RSS of the daemon with `count` idle keep-alive connections (each has had one /healthz
    reply and stays open), and /healthz latency before and meanwhile."""
    out = {"rss_before_kib": target.rss_kib()}
    out["healthz_before_ms"] = healthz_latencies(target.port, requests)
    socks = []
    try:
        t0 = time.monotonic()
        request = request_bytes("/healthz", close=False)
        while len(socks) < count and time.monotonic() - t0 < 300 and deadline.left() > 120:
            sock = connect(target.port, timeout=30)
            socks.append(sock)
            sock.sendall(request)
            status, _, _ = read_reply(Reader(sock))
            if status != 200:
                raise RuntimeError(f"/healthz on a kept connection: status {status}")
        out["connections"], out["open_seconds"] = len(socks), time.monotonic() - t0
        time.sleep(2)
        out["rss_held_kib"] = target.rss_kib()
        out["healthz_held_ms"] = healthz_latencies(target.port, requests)
    finally:
        for sock in socks:
            sock.close()
    time.sleep(3)
    out["rss_after_close_kib"] = target.rss_kib()
    return out


def run_wrk(target, path, lua_args, args, deadline, duration=None):
    """One wrk run against target's path; the result line of wrk_status.lua, the server's CPU
    over the run and wrk's own CPU."""
    duration = duration or args.duration
    if deadline.left() < duration + 90:
        raise Timeout("no time left for wrk")
    url = f"http://127.0.0.1:{target.port}{path}"
    cmd = ["wrk", f"-t{args.wrk_threads}", f"-c{args.wrk_connections}", f"-d{duration}s",
           f"--timeout={args.wrk_timeout}s", "-s", WRK_SCRIPT, url, "--", "count", *lua_args]
    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu0 = target.cpu_ns()
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + args.wrk_timeout + 60)
    cpu = target.cpu_ns() - cpu0
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    line = next((l for l in out.stdout.splitlines() if l.startswith("wrk-result ")), None)
    if out.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stdout[-500:]} {out.stderr[-500:]}")
    fields = dict(kv.split("=", 1) for kv in line.split()[1:])
    statuses = {int(k): int(v) for k, v in (s.split(":") for s in fields.pop("statuses").split(",") if s)}
    r = {k: int(v) for k, v in fields.items()}
    seconds = r["duration_us"] / 1e6
    r.update({"statuses": statuses, "rps": r["requests"] / seconds, "ok_rps": statuses.get(200, 0) / seconds,
              "non_200": r["requests"] - statuses.get(200, 0),
              "socket_errors": r["connect"] + r["read"] + r["write"] + r["timeout"],
              "server_cpu_ms": cpu / 1e6,
              "wrk_cpu_s": (usage1.ru_utime + usage1.ru_stime) - (usage0.ru_utime + usage0.ru_stime)})
    r["quiesce_s"] = target.quiesce()  # requests wrk left queued are worked off before the next run
    return r


PERF_HEALTHZ_SECONDS = 5


def perf_record(pid, workdir, label, freq, load):
    """perf record (DWARF call graphs) of every thread of pid while load() runs; the data file."""
    data = os.path.join(workdir, f"perf-{label}.data")
    perf = start(["perf", "record", "-F", str(freq), "--call-graph", "dwarf,16384", "-p", str(pid), "-o", data],
                 stdout=subprocess.DEVNULL, stderr=open(os.path.join(workdir, f"perf-{label}.err"), "wb"))
    time.sleep(1)
    try:
        load()
    finally:
        stop(perf, sig=signal.SIGINT, timeout=120)
    return data


def run_perf(daemon, args, workdir, n, deadline):
    """Profiles of the daemon during --perf-scrapes gzip scrapes (every thread but the monitor,
    and the monitor thread apart) and during wrk on /healthz."""
    out = {}
    pid = daemon.proc.pid

    def scrapes():
        t0 = time.monotonic()
        for _ in range(args.perf_scrapes):
            if time.monotonic() - t0 > 120:
                break
            http_get(daemon.port, "/metrics", gzip=True)

    # Threads that come and go during the recording count too: every thread but the monitor.
    data = perf_record(pid, workdir, f"metrics-{n}", args.perf_frequency, scrapes)
    out["metrics"] = {"data": data, "summary": perf_summarise(data, exclude=daemon.monitor)}
    out["monitor"] = {"data": data, "summary": perf_summarise(data, daemon.monitor)}
    if deadline.left() > PERF_HEALTHZ_SECONDS + 300:
        data = perf_record(pid, workdir, f"healthz-{n}", args.perf_frequency, lambda: run_wrk(
            daemon, "/healthz", [], args, deadline, PERF_HEALTHZ_SECONDS))
        out["healthz"] = {"data": data, "summary": perf_summarise(data, exclude=daemon.monitor)}
    return out


# ---------------------------------------------------------------------------
# One connection count


def run_count(n, args, tools, workdir, deadline):
    fresh_network_namespace(RESERVED_PORTS)
    holder = start_holder(tools["hold_connections"], n, args.first_port, args.server_ports)
    procs = []
    r = {"connections": n}
    try:
        daemons = []
        for name, binary, port in [("conn_tally", tools["conn_tally"], DAEMON_PORT)] + (
                [("other", os.path.abspath(args.compare_daemon), OTHER_PORT)] if args.compare_daemon else []):
            proc, monitor = start_daemon(binary, port, workdir, f"{name}-{n}", args.daemon_args.split())
            procs.append(proc)
            daemons.append(Target(name, proc, port, "/metrics", monitor))
        exporter = Target("node_exporter", start_node_exporter(workdir, f"node_exporter-{n}"), NODE_EXPORTER_PORT,
                          "/metrics")
        procs.append(exporter.proc)
        prefix = nginx_prefix(workdir, NGINX_PORT, {"static.txt": b"x" * (STATIC_BYTES - 1) + b"\n"},
                              access_log=args.nginx_access_log)
        nginx = Target("nginx", start_nginx(prefix, NGINX_PORT), NGINX_PORT, "/static.txt")
        procs.append(nginx.proc)
        scraped = daemons + [exporter]
        by_name = {t.name: t for t in daemons + [exporter, nginx]}
        r["rss_start_kib"] = {t.name: t.rss_kib() for t in daemons + [exporter, nginx]}

        # 1 and 5: latency, interleaved in rotating order. The first scrape of each is a warm-up.
        read = tools["read_table"]
        measure_cat(), measure_read(read, 256)
        for t in scraped:
            scrape(t)
        r["rows"] = measure_read(read, 0)["rows"]
        r["rows6"] = measure_read(read, 0, "/proc/net/tcp6")["rows"]
        measures = [("read", lambda: measure_read(read, 256)),
                    ("read6", lambda: measure_read(read, 256, "/proc/net/tcp6")),
                    ("cat", measure_cat)]
        kept = {t.name: KeptAlive(t.port) for t in scraped}
        for t in scraped:
            scrape(t, kept=kept[t.name])
            measures.append((t.name, lambda t=t: scrape(t)))
            measures.append((f"{t.name}_kept", lambda t=t: scrape(t, kept=kept[t.name])))
        for t in daemons:
            measures.append((f"{t.name}_identity", lambda t=t: scrape(t, gzip=False)))
        r["latency"] = interleave(measures, args.repetitions, lambda: deadline.left() >= 120)
        for k in kept.values():
            k.close()

        # 4: the monitor, idle.
        if deadline.left() > args.monitor_seconds + 120:
            r["monitor"] = monitor_per_tick(daemons, args.monitor_seconds)

        # 3: memory after many scrapes.
        if n == args.memory_at and args.memory_scrapes > 0 and deadline.left() > 180:
            budget = min(600, deadline.left() - 120)
            r["memory_scrapes"] = memory_after_scrapes(scraped, args.memory_scrapes, deadline, budget)

        # 2: throughput, the targets interleaved in rotating order for each run.
        plans = [(t.name, "/metrics", ["gzip"]) for t in scraped]
        plans += [(t.name, "/healthz", []) for t in daemons] + [("nginx", "/static.txt", [])]
        r["wrk"] = interleave([(f"{name} {path}", lambda name=name, path=path, lua_args=lua_args: run_wrk(
            by_name[name], path, lua_args, args, deadline)) for name, path, lua_args in plans], args.wrk_runs,
            lambda: deadline.left() >= args.duration + 120)

        # 3: idle keep-alive connections.
        if n == args.idle_at and args.idle_connections > 0 and deadline.left() > 240:
            r["idle"] = idle_connections(daemons[0], args.idle_connections, args.healthz_requests, deadline)
            r["idle"]["rows"] = measure_read(read, 0)["rows"]

        if args.perf and n == args.perf_at and deadline.left() > 300:
            r["perf"] = run_perf(daemons[0], args, workdir, n, deadline)
        r["rss_end_kib"] = {t.name: t.rss_kib() for t in daemons + [exporter, nginx]}
        return r
    finally:
        for proc in reversed(procs):
            stop(proc)
        stop_holder(holder)


# ---------------------------------------------------------------------------
# Report


def med(runs, key):
    return statistics.median(x[key] for x in runs) if runs else float("nan")


def low(runs, key):
    return min(x[key] for x in runs) if runs else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def report(results, args, cores):
    counts = sorted(results)
    daemons = ["conn_tally"] + (["other"] if args.compare_daemon else [])
    scraped = daemons + ["node_exporter"]
    print(f"# daemon_vs_peers, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, {machine_line()}")
    print(f"# {args.repetitions} repetitions per latency figure, {args.wrk_runs} wrk run(s) of {args.duration} s "
          f"per throughput figure; other = --compare-daemon {args.compare_daemon or '(none)'}")

    # 1. latency
    for (clock, label), (suffix, connection) in itertools.product(
            (("wall_ms", "wall-clock at the client"),
             ("cpu_ms", "CPU of the server (the daemon's monitor thread left out)")),
            (("", "new connection"), ("_kept", "connection kept alive between scrapes, as Prometheus scrapes"))):
        print(f"\n### Scrape latency, {label}, {connection}: ms, median (minimum); read = read_table through a "
              "256 KiB window (CPU: its thread); scrape = GET /metrics, gzip; ratios of the medians (of the "
              "minima)\n")
        heads = ["rows", "cat", "read"] + sum(([t, f"{t} / read"] for t in scraped), [])
        print("| connections | " + " | ".join(heads) + " |")
        print("|---:|" + "---:|" * len(heads))
        for n in counts:
            lat = results[n]["latency"]
            rd = (med(lat["read"], clock), low(lat["read"], clock))
            cells = [f"{results[n]['rows']:,}"]
            for name in ("cat", "read"):
                cells.append(f"{med(lat[name], clock):.1f} ({low(lat[name], clock):.1f})")
            for t in scraped:
                m, lo = med(lat[t + suffix], clock), low(lat[t + suffix], clock)
                cells += [f"{m:.1f} ({lo:.1f})", f"{ratio(m, rd[0]):.2f} ({ratio(lo, rd[1]):.2f})"]
            print(f"| {n:,} | " + " | ".join(cells) + " |")

    # 5. gzip
    print("\n### gzip against identity (the same scrape without Accept-Encoding), median (minimum)\n")
    print("| daemon | connections | samples | text bytes | gzip bytes | gzip wall ms | identity wall ms "
          "| gzip / identity wall | gzip CPU ms | identity CPU ms | gzip − identity CPU ms |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for t in daemons:
        for n in counts:
            g, i = results[n]["latency"][t], results[n]["latency"][f"{t}_identity"]
            print(f"| {t} | {n:,} | {med(g, 'samples'):,.0f} | {med(i, 'wire_bytes'):,.0f} "
                  f"| {med(g, 'wire_bytes'):,.0f} | {med(g, 'wall_ms'):.1f} ({low(g, 'wall_ms'):.1f}) "
                  f"| {med(i, 'wall_ms'):.1f} ({low(i, 'wall_ms'):.1f}) "
                  f"| {ratio(med(g, 'wall_ms'), med(i, 'wall_ms')):.2f} "
                  f"({ratio(low(g, 'wall_ms'), low(i, 'wall_ms')):.2f}) "
                  f"| {med(g, 'cpu_ms'):.1f} | {med(i, 'cpu_ms'):.1f} | {med(g, 'cpu_ms') - med(i, 'cpu_ms'):.1f} |")
    ne = [results[n]["latency"]["node_exporter"] for n in counts]
    print("\nnode_exporter's reply (gzip / text bytes): " + ", ".join(
        f"{n:,}: {med(x, 'wire_bytes'):,.0f} / {med(x, 'text_bytes'):,.0f}" for n, x in zip(counts, ne)))

    # 2. throughput
    print(f"\n### Keep-alive throughput: wrk -t{args.wrk_threads} -c{args.wrk_connections} -d{args.duration}s "
          f"(median of {args.wrk_runs}); /metrics with gzip; CPU-bound 200/s = {cores} cores ÷ the server's "
          "CPU per 200 reply (read ceiling: ÷ the read's median CPU time): the rate with the cores to itself\n")
    print("| connections | target | replies/s | 200/s | non-200 | socket errors | p50 ms | p99 ms "
          "| server CPU ms / 200 reply | CPU-bound 200/s | wrk CPU s | ratio (of 200/s) |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for n in counts:
        w, lat = results[n].get("wrk", {}), results[n]["latency"]
        ceiling = cores * 1e3 / med(lat["read"], "cpu_ms")

        def row(key, note=""):
            runs = w.get(key, [])
            if not runs:
                return None
            non200 = {}
            for x in runs:
                for status, k in x["statuses"].items():
                    if status != 200:
                        non200[status] = non200.get(status, 0) + k
            non200_text = ", ".join(f"{k:,}×{s}" for s, k in sorted(non200.items())) or "0"
            ok = [x for x in runs if x["statuses"].get(200)]
            per_reply = statistics.median(x["server_cpu_ms"] / x["statuses"][200] for x in ok) if ok \
                else float("nan")
            print(f"| {n:,} | {key} | {med(runs, 'rps'):,.1f} | {med(runs, 'ok_rps'):,.1f} | {non200_text} "
                  f"| {sum(x['socket_errors'] for x in runs)} | {med(runs, 'p50_us') / 1e3:.2f} "
                  f"| {med(runs, 'p99_us') / 1e3:.2f} | {per_reply:.3f} | {ratio(cores * 1e3, per_reply):,.1f} "
                  f"| {med(runs, 'wrk_cpu_s'):.1f} | {note} |")
            return med(runs, "ok_rps")

        ct = w.get("conn_tally /metrics")
        ct_rps = med(ct, "ok_rps") if ct else float("nan")
        ne_rps = med(w["node_exporter /metrics"], "ok_rps") if w.get("node_exporter /metrics") else float("nan")
        print(f"| {n:,} | read ceiling | | | | | | | {med(lat['read'], 'cpu_ms'):.3f} | {ceiling:,.1f} | | |")
        row("conn_tally /metrics", f"{ratio(ct_rps, ceiling):.2f} × ceiling, {ratio(ct_rps, ne_rps):.2f} × "
                                   "node_exporter")
        if args.compare_daemon:
            o = w.get("other /metrics")
            row("other /metrics", f"{ratio(med(o, 'ok_rps'), ceiling):.2f} × ceiling" if o else "")
        row("node_exporter /metrics", f"{ratio(ne_rps, ceiling):.2f} × ceiling")
        ng = w.get("nginx /static.txt")
        ng_rps = med(ng, "ok_rps") if ng else float("nan")
        for t in daemons:
            h = w.get(f"{t} /healthz")
            row(f"{t} /healthz", f"{ratio(med(h, 'ok_rps'), ng_rps):.2f} × nginx" if h else "")
        row("nginx /static.txt")

    # 3. memory
    print("\n### Memory (KiB)\n")
    names = daemons + ["node_exporter", "nginx"]
    print("Resident after start (the daemons after about three monitor ticks; nginx: master and its two workers) "
          "and at the end of the count's run:\n")
    print("| connections | " + " | ".join(f"{t} start | {t} end" for t in names) + " |")
    print("|---:|" + "---:|---:|" * len(names))
    for n in counts:
        s, e = results[n]["rss_start_kib"], results[n].get("rss_end_kib", {})
        print(f"| {n:,} | " + " | ".join(f"{s.get(t, 0):,} | {e.get(t, 0):,}" for t in names) + " |")
    for n in counts:
        m = results[n].get("memory_scrapes")
        if not m:
            continue
        print(f"\nAfter consecutive gzip scrapes at {n:,} connections ({results[n]['rows']:,} rows; the "
              "targets scraped at the same time, one client each):\n")
        print("| target | scrapes | seconds | RSS before | RSS after | peak during | RSS after − before |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for t in scraped:
            x = m.get(t, {})
            print(f"| {t} | {x.get('scrapes', 0):,} | {x.get('seconds', 0):.0f} | {x['rss_before_kib']:,} "
                  f"| {x['rss_after_kib']:,} | {x['hwm_kib']:,} | {x['rss_after_kib'] - x['rss_before_kib']:,} |"
                  + (f" error: {x['error']}" if "error" in x else ""))
    for n in counts:
        i = results[n].get("idle")
        if not i:
            continue
        per = (i["rss_held_kib"] - i["rss_before_kib"]) * 1024 / max(1, i["connections"])
        print(f"\nIdle keep-alive connections to conn_tally at {n:,} held connections: {i['connections']:,} "
              f"opened in {i['open_seconds']:.1f} s (each had one /healthz reply); RSS {i['rss_before_kib']:,} → "
              f"{i['rss_held_kib']:,} KiB held ({per:,.0f} bytes per connection) → {i['rss_after_close_kib']:,} "
              f"KiB after closing them. /healthz, one request per new connection, "
              f"{len(i['healthz_held_ms'])} in a row:\n")
        print("| while | p50 ms | p90 ms | p99 ms | max ms | target p99 < 20 ms |")
        print("|---|---:|---:|---:|---:|---|")
        for label, key in (("before", "healthz_before_ms"), (f"{i['connections']:,} idle held", "healthz_held_ms")):
            v = i[key]
            print(f"| {label} | {percentile(v, 50):.2f} | {percentile(v, 90):.2f} | {percentile(v, 99):.2f} "
                  f"| {max(v):.2f} | {'met' if percentile(v, 99) < 20 else 'not met'} |")

    # 4. monitor
    print(f"\n### Connection monitor, idle, with {args.daemon_args or 'the default options'} (per tick = per second), "
          "ms\n")
    print("The monitor's threads: those that work while the daemon is idle (the monitor, and a thread that "
          "helps it read, if any). user and system from their /proc/<pid>/task/<tid>/stat (the kernel splits a "
          "thread's exact run time in the ratio of its tick samples), run = the exact run time (schedstat); "
          "floor = read_table's CPU for /proc/net/tcp plus /proc/net/tcp6 (medians).\n")
    print("| daemon | connections | rows tcp | rows tcp6 | threads | seconds | user | system | run | floor "
          "| system / floor | user / system |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for t in daemons:
        for n in counts:
            m = results[n].get("monitor", {}).get(t)
            if not m:
                continue
            lat = results[n]["latency"]
            floor = med(lat["read"], "cpu_ms") + med(lat["read6"], "cpu_ms")
            print(f"| {t} | {n:,} | {results[n]['rows']:,} | {results[n]['rows6']:,} | {m.get('threads', 1)} "
                  f"| {m['seconds']:.0f} "
                  f"| {m['user_ms_per_tick']:.1f} | {m['system_ms_per_tick']:.1f} | {m['run_ms_per_tick']:.1f} "
                  f"| {floor:.1f} | {ratio(m['system_ms_per_tick'], floor):.2f} "
                  f"| {ratio(m['user_ms_per_tick'], m['system_ms_per_tick']):.2f} |")

    # perf
    for n in counts:
        p = results[n].get("perf")
        if not p:
            continue
        titles = {"metrics": f"{args.perf_scrapes} gzip scrapes one after the other, every thread but the monitor",
                  "monitor": "the same span, the monitor's threads",
                  "healthz": f"wrk on /healthz for {PERF_HEALTHZ_SECONDS} s, every thread but the monitor"}
        for what, title in titles.items():
            if what in p:
                print(f"\n### perf at {n:,} connections: {title} ({p[what]['data']})\n")
                print(perf_markdown(p[what]["summary"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--compare-daemon", metavar="BINARY",
                        help="another conn_tally build, measured side by side with the one under test")
    parser.add_argument("--connections", default="0,10000,50000", help="comma-separated counts")
    parser.add_argument("--repetitions", type=int, default=7, help="latency repetitions per figure")
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--wrk-runs", type=int, default=3, help="wrk runs per target and count (0: none)")
    parser.add_argument("--wrk-threads", type=int, default=2)
    parser.add_argument("--wrk-connections", type=int, default=64)
    parser.add_argument("--wrk-timeout", type=int, default=30, help="seconds before wrk gives up on a reply")
    parser.add_argument("--monitor-seconds", type=int, default=20, help="idle seconds (ticks) the monitor is watched")
    parser.add_argument("--memory-scrapes", type=int, default=1000)
    parser.add_argument("--memory-at", type=int, default=10000, help="connection count for --memory-scrapes")
    parser.add_argument("--idle-connections", type=int, default=10000)
    parser.add_argument("--idle-at", type=int, help="connection count for --idle-connections (default: smallest)")
    parser.add_argument("--healthz-requests", type=int, default=200)
    parser.add_argument("--perf", action="store_true", help="profile the daemon with perf (at --perf-at)")
    parser.add_argument("--perf-at", type=int, help="connection count for --perf (default: largest)")
    parser.add_argument("--perf-scrapes", type=int, default=20)
    parser.add_argument("--perf-frequency", type=int, default=999, help="samples per second per thread")
    parser.add_argument("--nginx-access-log", action="store_true",
                        help="let nginx write an access log (in the temporary directory); off by default, as "
                             "the daemon logs no requests")
    parser.add_argument("--server-ports", type=int, default=100)
    parser.add_argument("--first-port", type=int, default=100, help="below the ephemeral range")
    parser.add_argument("--time-limit", type=int, default=2400, help="seconds for the whole run")
    parser.add_argument("--daemon-args", default="--tcp.tcpv6",
                        help="options for every conn_tally (space-separated; default --tcp.tcpv6)")
    parser.add_argument("--json", help="write every measurement to this file")
    args = parser.parse_args()
    need_root("daemon_vs_peers", "network and mount namespaces")
    if not 1 <= args.repetitions <= 50 or not 0 <= args.wrk_runs <= 10 or not 1 <= args.duration <= 120:
        sys.exit("daemon_vs_peers: --repetitions 1..50, --wrk-runs 0..10, --duration 1..120")
    counts = sorted(int(c) for c in args.connections.split(","))
    args.idle_at = counts[0] if args.idle_at is None else args.idle_at
    args.perf_at = counts[-1] if args.perf_at is None else args.perf_at
    tools = build_tools(args.build, ["conn_tally", "read_table", "hold_connections"])
    require_built("daemon_vs_peers", tools.values())
    if args.compare_daemon and not os.access(args.compare_daemon, os.X_OK):
        sys.exit(f"daemon_vs_peers: {args.compare_daemon} is not an executable")
    for program in ["wrk", "nginx", NODE_EXPORTER] + (["perf"] if args.perf else []):
        if shutil.which(program) is None:
            sys.exit(f"daemon_vs_peers: {program} missing (bash scripts/install-deps.sh bench)")

    deadline = Deadline(args.time_limit - 30)
    workdir = prepare("daemon_vs_peers", args.time_limit, "daemon_vs_peers-")
    limit = raise_open_file_limit()
    if limit < args.idle_connections + 1000:
        sys.exit(f"daemon_vs_peers: open-file limit {limit} too low for --idle-connections")
    cores = len(os.sched_getaffinity(0))

    results = {}
    for n in counts:
        print(f"... {n} connections", file=sys.stderr, flush=True)
        results[n] = run_count(n, args, tools, workdir, deadline)
    signal.alarm(0)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "machine": machine_line(), "results": results}, f, indent=1)
    report(results, args, cores)
    print(f"# logs, nginx's files and perf data: {workdir}", file=sys.stderr)


if __name__ == "__main__":
    main()
