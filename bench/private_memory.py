#!/usr/bin/python3
"""Whole-daemon benchmark: the daemon's private memory over many scrapes, and what a scrape
costs, a build beside a baseline build in one run.

Run as root from the repository:

    /usr/bin/python3 bench/private_memory.py --build build --baseline /path/to/other/conn_tally

In a fresh network namespace (and a private mount namespace) hold_connections holds
--connections loopback connections (both ends in the namespace, so about one series per
connection), and both daemons run with --daemon-args (default --tcp.tcpv6, as in
daemon_vs_peers.py). Then:

- scrapes: each daemon gets GET /metrics with gzip on a new connection, one after the
  other (one client thread per daemon, both at the same time), and at each count of
  --scrapes (default 1,000 and 10,000) its private memory is read once it is quiet:
  RssAnon (what the process's anonymous pages take: heap, stacks, the copied pages of
  its libraries), RssFile, VmHWM and its thread count, and where the anonymous pages are
  (smaps: the heap, other anonymous mappings, each file mapping's copied pages). Each
  figure is the median of five reads a quarter of a second apart: the connection monitor's
  tick allocates and frees its own buffers once a second;
- CPU: --repetitions scrapes of each daemon, gzip, on a new connection and on one kept
  alive, interleaved in rotating order; CPU of every thread but the monitor's. The ratio
  build / baseline of the medians (of the minima) is what the build's changes cost; so is
  the ratio of the daemons' CPU per scrape over each stretch of the scrapes above (the
  mean of thousands of scrapes made at the same time, which the shared machine's noise
  disturbs least).

Markdown on standard output; --json writes every measurement.
"""

import argparse
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, Daemon, KeptAlive, Running, Timeout, build_tools, cpu_ns,  # noqa: E402
                      end_run, fresh_network_namespace, http_get, interleave, machine_line, need_root,
                      prepare, quiesce, require_built, start_daemon, start_holder, timed_get)

STATUS_KEYS = ("RssAnon", "RssFile", "VmRSS", "VmHWM", "Threads")


def status(pid):
    """The STATUS_KEYS of /proc/<pid>/status as integers (KiB, or a count)."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in STATUS_KEYS:
                values[key] = int(rest.split()[0])
    return values


def anonymous_by_mapping(pid):
    """KiB of anonymous pages per kind of mapping (smaps' Anonymous): "[heap]", "[stack]",
    "anonymous" (mappings without a name: thread stacks, large blocks, allocator arenas)
    and, for a file, its base name (its pages copied on write: relocated data)."""
    out, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                fields = line.split(None, 5)
                name = os.path.basename(fields[5].strip()) if len(fields) > 5 else "anonymous"
                if len(fields) > 5 and fields[5].strip().startswith("["):
                    name = fields[5].strip()
            elif first == "Anonymous:":
                kib = int(line.split()[1])
                if kib:
                    out[name] = out.get(name, 0) + kib
    return out


def settled(daemon, reads=5, gap=0.25):
    """status() and anonymous_by_mapping() of a daemon once quiet, each figure the median of
    `reads` reads `gap` seconds apart."""
    quiesce(daemon.proc.pid, daemon.monitor, timeout=30)
    samples, maps = [], []
    for _ in range(reads):
        samples.append(status(daemon.proc.pid))
        maps.append(anonymous_by_mapping(daemon.proc.pid))
        time.sleep(gap)
    figures = {key: int(statistics.median(s[key] for s in samples)) for key in STATUS_KEYS}
    names = {name for m in maps for name in m}
    figures["anonymous"] = {name: int(statistics.median(m.get(name, 0) for m in maps)) for name in names}
    return figures


def scrape_to(daemons, done, target, deadline):
    """Scrapes each daemon (gzip, a new connection each) until it has had `target` scrapes in
    all (done: label → scrapes so far, updated), one client thread per daemon at the same
    time; stops at the monotonic deadline."""
    errors = {}

    def run(label, d):
        try:
            while done[label] < target and time.monotonic() < deadline:
                reply = http_get(d.port, "/metrics", gzip=True)
                if reply["status"] != 200:
                    raise RuntimeError(f"status {reply['status']}")
                done[label] += 1
        except Exception as e:  # reported, not fatal
            errors[label] = str(e)

    threads = [threading.Thread(target=run, args=item, daemon=True) for item in daemons.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(1.0, deadline - time.monotonic() + 30))
    return errors


def cpu_side_by_side(daemons, repetitions):
    """Scrape CPU (ms, all threads but the monitor's) of each daemon, gzip, on a new
    connection and kept alive, interleaved: {label: {"new": [...], "kept": [...]}}."""
    kept = {label: KeptAlive(d.port) for label, d in daemons.items()}
    measures = []
    for label, d in daemons.items():
        cpu = (lambda d=d: cpu_ns(d.proc.pid, d.monitor))
        kept[label].get("/metrics", gzip=True)  # the connection opened off the clock
        measures.append((f"{label} new", lambda d=d, cpu=cpu: timed_get(d.port, cpu=cpu)))
        measures.append((f"{label} kept", lambda d=d, cpu=cpu, k=kept[label]: timed_get(d.port, cpu=cpu, kept=k)))
    runs = interleave(measures, repetitions)
    for k in kept.values():
        k.close()
    return {label: {way: [r["cpu_ms"] for r in runs[f"{label} {way}"]] for way in ("new", "kept")}
            for label in daemons}


def report(results, labels):
    print(f"{results['machine']}; load average {results['load']}; {results['connections']:,} connections "
          f"held (2x rows); daemon options: {results['daemon_args'] or '(none)'}\n")
    print("### Private memory over gzip scrapes on new connections (KiB; threads)\n")
    print("| daemon | scrapes | RssAnon | RssFile | VmRSS | VmHWM | threads |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for label in labels:
        for point in results["memory"][label]:
            print(f"| {label} | {point['scrapes']:,} | {point['RssAnon']:,} | {point['RssFile']:,} | "
                  f"{point['VmRSS']:,} | {point['VmHWM']:,} | {point['Threads']} |")
    print("\nCPU per scrape over each stretch of scrapes (the daemon's threads but the monitor's, idle time "
          "between them included; ms):\n")
    print("| daemon | " + " | ".join(f"{a['scrapes']:,} to {b['scrapes']:,}" for a, b in
                                      zip(results["memory"][labels[0]], results["memory"][labels[0]][1:])) + " |")
    print("|---|" + "---:|" * (len(results["memory"][labels[0]]) - 1))
    per = {}
    for label in labels:
        points = results["memory"][label]
        per[label] = [(b["cpu_ms"] - a["cpu_ms"]) / max(1, b["scrapes"] - a["scrapes"]) for a, b in zip(points, points[1:])]
        print(f"| {label} | " + " | ".join(f"{x:.2f}" for x in per[label]) + " |")
    if len(labels) == 2:
        print(f"| {labels[0]} / {labels[1]} | " + " | ".join(
            f"{a / b:.3f}" if b else "" for a, b in zip(per[labels[0]], per[labels[1]])) + " |")
    print("\nWhere the anonymous pages are at the last count (smaps, KiB; mappings of 16 KiB and more):\n")
    last = {label: results["memory"][label][-1]["anonymous"] for label in labels}
    names = sorted({n for m in last.values() for n, kib in m.items() if kib >= 16},
                   key=lambda n: -max(m.get(n, 0) for m in last.values()))
    print("| mapping | " + " | ".join(labels) + " |")
    print("|---|" + "---:|" * len(labels))
    for name in names:
        print(f"| {name} | " + " | ".join(f"{last[label].get(name, 0):,}" for label in labels) + " |")
    if "cpu" in results:
        cpu = results["cpu"]
        print(f"\n### Scrape CPU, gzip, ms: median (minimum) of {len(cpu[labels[0]]['new'])}, interleaved\n")
        print("| daemon | new connection | kept alive |")
        print("|---|---:|---:|")
        for label in labels:
            print(f"| {label} | " + " | ".join(f"{statistics.median(cpu[label][w]):.2f} ({min(cpu[label][w]):.2f})"
                                               for w in ("new", "kept")) + " |")
        if len(labels) == 2:
            a, b = cpu[labels[0]], cpu[labels[1]]
            print(f"| {labels[0]} / {labels[1]} | " + " | ".join(
                f"{statistics.median(a[w]) / statistics.median(b[w]):.3f} ({min(a[w]) / min(b[w]):.3f})"
                for w in ("new", "kept")) + " |")
    for label, error in results.get("errors", {}).items():
        print(f"\n{label}: scrapes stopped early: {error}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--baseline", help="another conn_tally, measured side by side")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--scrapes", default="1000,10000", help="counts at which memory is read")
    parser.add_argument("--repetitions", type=int, default=61, help="scrapes per daemon and way for the CPU figures")
    parser.add_argument("--daemon-args", default="--tcp.tcpv6", help="options for every conn_tally")
    parser.add_argument("--time-limit", type=int, default=3600, help="seconds for the whole run")
    parser.add_argument("--json", help="write every measurement to this file")
    args = parser.parse_args()
    need_root("private_memory", "network and mount namespaces")
    tools = build_tools(args.build, ["conn_tally", "hold_connections"])
    require_built("private_memory", list(tools.values()) + ([args.baseline] if args.baseline else []))
    counts = sorted(int(c) for c in args.scrapes.split(","))

    workdir = prepare("private_memory", args.time_limit, "private_memory-")
    deadline = time.monotonic() + args.time_limit - 120
    fresh_network_namespace(f"{DAEMON_PORT}-{DAEMON_PORT + 1}")
    results = {"machine": machine_line(), "connections": args.connections, "daemon_args": args.daemon_args,
               "memory": {}, "errors": {}}
    binaries = {"build": tools["conn_tally"]}
    if args.baseline:
        binaries["baseline"] = os.path.abspath(args.baseline)
    with Running() as running:
        try:
            running.add(start_holder(tools["hold_connections"], args.connections, 100, 100))
            daemons = {}
            for i, (label, binary) in enumerate(binaries.items()):
                proc, monitor = start_daemon(binary, DAEMON_PORT + i, workdir, label, args.daemon_args.split())
                daemons[label] = Daemon(running.add(proc), monitor, DAEMON_PORT + i)
            done = {label: 0 for label in daemons}
            for label, d in daemons.items():
                results["memory"][label] = [dict(settled(d), scrapes=0, cpu_ms=cpu_ns(d.proc.pid, d.monitor) / 1e6)]
            for count in counts:
                results["errors"].update(scrape_to(daemons, done, count, deadline))
                for label, d in daemons.items():
                    results["memory"][label].append(dict(settled(d), scrapes=done[label],
                                                         cpu_ms=cpu_ns(d.proc.pid, d.monitor) / 1e6))
            if args.repetitions > 0:
                results["cpu"] = cpu_side_by_side(daemons, args.repetitions)
        except Timeout as e:
            print(f"private_memory: {e}", file=sys.stderr)
    results["load"] = " ".join(open("/proc/loadavg").read().split()[:3])
    report(results, list(binaries))
    end_run(results, args.json, workdir)


if __name__ == "__main__":
    main()
