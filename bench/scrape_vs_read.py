#!/usr/bin/python3
"""Scrape path benchmark: a full scrape of the running daemon against reading the kernel's
IPv4 socket table, with 0, 10,000 and 50,000 (or up to 200,000) loopback connections held
open.

Run as root from the repository (see bench/README.md):

    /usr/bin/python3 bench/scrape_vs_read.py --build build

For each connection count the script enters a fresh network namespace (and, once, a
private mount namespace, so the daemon's files stay in a temporary directory), has
hold_connections open the connections (both ends in the namespace: N connections are
2N ESTABLISHED rows over 100 server ports), starts the daemon there, and then times,
interleaved and in rotating order, several repetitions of

  cat     `cat /proc/net/tcp > /dev/null`, the whole process (wall; CPU from its rusage);
  read    read_table: open, read to the end through a reused 256 KiB buffer, close, inside
          one process (wall and thread CPU): the kernel's cost, the baseline;
  whole   read_table keeping the whole table in one (pre-touched) buffer;
  scrape  GET /metrics with Accept-Encoding gzip on a new connection, read to the end
          (wall at the client; CPU = every daemon thread but the connection monitor);
  scrape kept  the same on one connection kept alive between scrapes, as Prometheus
          scrapes a target (wall from sending the request to the whole reply);
  plain, plain kept  the same two without Accept-Encoding: what gzip adds is the
          difference;
  other   the same against a second daemon binary (--compare-daemon), e.g. a build
          before a change, so the two are compared under the same load;

and each daemon's memory around its scrapes (peak RSS reset through clear_refs before,
VmHWM and VmRSS after; page faults), and after --memory-scrapes consecutive scrapes
(resident after them, peak during them). It reports medians, the ratio scrape / read, the
kernel's cost per row (read at the largest count minus read at the smallest, over the
rows added), with --phases the scrape's work phase by phase (scrape_once), and runs
tally_bench (decoding and tally of synthetic tables of 10k, 100k and 1M rows) to state
their cost per row as a share of the kernel's.

Everything is bounded: a time limit for the whole run (--time-limit), a timeout on every
wait. Processes started here die with it (PR_SET_PDEATHSIG); the namespaces are unnamed
and vanish with their last process.
"""

import argparse
import datetime
import json
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, KeptAlive, build_tools, fresh_network_namespace, interleave,  # noqa: E402
                      machine_line, measure_cat, measure_read, measure_scrape, median, memory_kib, need_root,
                      prepare, require_built, start_daemon, start_holder, stop, stop_holder)

# ---------------------------------------------------------------------------
# Measurements


def measure_memory(pid, port, scrapes):
    """`scrapes` gzip scrapes one after the other on one kept-alive connection: resident
    memory before and after them, and the peak during them (KiB)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5\n")
    before = memory_kib(pid)["VmRSS"]
    client = KeptAlive(port)
    t0 = time.monotonic()
    for _ in range(scrapes):
        if client.get("/metrics", gzip=True)["status"] != 200:
            raise RuntimeError("scrape failed")
    client.close()
    after = memory_kib(pid)
    return {"scrapes": scrapes, "seconds": time.monotonic() - t0, "rss_before_kib": before,
            "rss_after_kib": after["VmRSS"], "hwm_kib": after["VmHWM"]}


def run_count(n, args, tools, workdir):
    fresh_network_namespace()
    holder = start_holder(tools["hold_connections"], n, args.first_port, args.server_ports)
    daemons = {}  # measure name → (process, monitor tids, port)
    try:
        binaries = [("scrape", tools["conn_tally"], DAEMON_PORT)]
        if args.compare_daemon:
            binaries.append(("other", os.path.abspath(args.compare_daemon), DAEMON_PORT + 1))
        for name, binary, port in binaries:
            process, monitor = start_daemon(binary, port, workdir, f"{name}-{n}", args.daemon_args.split())
            daemons[name] = (process, monitor, port)

        kept = {name: KeptAlive(port) for name, (_, _, port) in daemons.items()}

        plain_kept = {name: KeptAlive(port) for name, (_, _, port) in daemons.items()}

        def scrape(name, keep_alive=False, gzip_accepted=True):
            process, monitor, port = daemons[name]
            client = (kept if gzip_accepted else plain_kept)[name] if keep_alive else None
            return measure_scrape(process.pid, monitor, port, client, gzip_accepted)

        # Warm-up: page cache, the daemons' first pass (it fills firstSeen), pools. The first
        # scrape's memory is the scrape's own need: nothing it allocates was resident before.
        measure_cat(), measure_read(tools["read_table"], 256)
        runs = {"cat": [], "read": [], "whole": []}
        for name in daemons:
            runs[name] = []
            runs[f"first_{name}"] = [scrape(name)]
            runs[f"{name}_kept"] = []
            runs[f"{name}_plain"] = []
            runs[f"{name}_plain_kept"] = []
            scrape(name, keep_alive=True)
            scrape(name, keep_alive=True, gzip_accepted=False)
        measures = [("cat", measure_cat), ("read", lambda: measure_read(tools["read_table"], 256)),
                    ("whole", lambda: measure_read(tools["read_table"], 0))]
        measures += [(name, lambda name=name: scrape(name)) for name in daemons]
        measures += [(f"{name}_kept", lambda name=name: scrape(name, keep_alive=True)) for name in daemons]
        measures += [(f"{name}_plain", lambda name=name: scrape(name, gzip_accepted=False)) for name in daemons]
        measures += [(f"{name}_plain_kept", lambda name=name: scrape(name, keep_alive=True, gzip_accepted=False))
                     for name in daemons]
        runs.update(interleave(measures, args.repetitions))
        for k in [*kept.values(), *plain_kept.values()]:
            k.close()
        for name, (process, _, _) in daemons.items():
            runs[f"rss_end_{name}"] = memory_kib(process.pid)["VmRSS"]
        if args.memory_scrapes:
            for name, (process, _, port) in daemons.items():
                runs[f"memory_{name}"] = measure_memory(process.pid, port, args.memory_scrapes)
        if args.phases:
            out = subprocess.run([tools["scrape_once"], str(args.repetitions)], capture_output=True, text=True,
                                 check=True, timeout=600).stdout
            runs["phases"] = [{"phase": p, "wall_ms": int(w) / 1e6, "cpu_ms": int(c) / 1e6, "faults": int(f),
                               "count": int(k)} for p, w, c, f, k in (line.split() for line in out.splitlines())]
        return runs
    finally:
        for process, _, _ in daemons.values():
            stop(process)
        stop_holder(holder)


# tally_bench as built, and again with malloc asking for transparent huge pages for its
# large blocks: the row list of a table of 1M rows is 80 MB of fresh pages on every pass, and
# where a page fault is dear (a virtual machine) they dominate the figure.
MICRO_ENVIRONMENTS = {"default": {}, "malloc huge pages": {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}}


def run_micro(tally_bench):
    results = {}
    for label, extra in MICRO_ENVIRONMENTS.items():
        out = subprocess.run(
            [tally_bench, "--benchmark_filter=^BM_(ParseAndTally|Parse|Tally)/", "--benchmark_repetitions=5",
             "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
            capture_output=True, check=True, timeout=900, env={**os.environ, **extra}).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                results.setdefault(b["run_name"], {})[label] = b["per_row"] * 1e9  # ns per row
    return results


# ---------------------------------------------------------------------------
# Report


def report(results, micro, args):
    counts = sorted(results)
    print(f"# scrape_vs_read, {datetime.date.today()}, {machine_line()}")
    print(f"# {args.repetitions} repetitions per figure")
    scrapes = [name for name in ("scrape", "other") if name in results[counts[0]]]
    for clock, label in (("wall_ms", "wall-clock"), ("cpu_ms", "CPU")):
        print(f"\n{label} ms, median (minimum); read = through a 256 KiB window, whole = kept in one buffer"
              + (", other = --compare-daemon" if "other" in scrapes else "")
              + "; kept = on a connection kept alive between scrapes, as Prometheus scrapes"
              + "; ratios of the medians (of the minima):\n")
        columns = sum(([name, f"{name}_kept"] for name in scrapes), [])  # gzip; identity in its own table
        heads = sum(([c.replace("_kept", " kept"), c.replace("_kept", " kept") + " / read"] for c in columns), [])
        print("| connections | rows | cat | read | whole | " + " | ".join(heads) + " |")
        print("|---:|---:|---:|---:|---:|" + "---:|" * len(heads))
        for n in counts:
            r = results[n]

            def both(name):
                return median(r[name], clock), min(x[clock] for x in r[name])

            rd = both("read")
            cells = [f"{m:.1f} ({lo:.1f})" for m, lo in (both("cat"), rd, both("whole"))]
            for name in columns:
                sc = both(name)
                cells += [f"{sc[0]:.1f} ({sc[1]:.1f})", f"{sc[0] / rd[0]:.2f} ({sc[1] / rd[1]:.2f})"]
            print(f"| {n:,} | {median(r['whole'], 'rows'):,.0f} | " + " | ".join(cells) + " |")

    print("\nScrape replies, and each daemon's memory (KiB): resident before its first scrape, peak during "
          "it, resident after all scrapes; page faults per timed scrape (median, the monitor's included):\n")
    print("| daemon | connections | samples | text bytes | gzip bytes | RSS idle | peak, 1st scrape | bytes/row "
          "| RSS after | held bytes/row | faults/scrape |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in scrapes:
        for n in counts:
            s, first = results[n][name], results[n][f"first_{name}"][0]
            rows = median(results[n]["whole"], "rows")
            idle, peak, end = first["rss_before_kib"], first["hwm_kib"], results[n][f"rss_end_{name}"]
            print(f"| {name} | {n:,} | {median(s, 'samples'):,.0f} | {median(s, 'text_bytes'):,.0f} "
                  f"| {median(s, 'body_bytes'):,.0f} | {idle:,} | {peak:,} | {(peak - idle) * 1024 / rows:.0f} "
                  f"| {end:,} | {(end - idle) * 1024 / rows:.0f} | {median(s, 'page_faults'):,.0f} |")

    print("\ngzip against identity: the same scrapes without Accept-Encoding, interleaved with them; ms, "
          "median (minimum); ratios of the medians (of the minima):\n")
    print("| daemon | clock | connections | gzip | identity | gzip / identity | gzip kept | identity kept "
          "| gzip kept / identity kept |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in scrapes:
        for clock, label in (("wall_ms", "wall"), ("cpu_ms", "CPU")):
            for n in counts:
                r = results[n]
                cells = []
                for gz, plain in ((name, f"{name}_plain"), (f"{name}_kept", f"{name}_plain_kept")):
                    g = (median(r[gz], clock), min(x[clock] for x in r[gz]))
                    i = (median(r[plain], clock), min(x[clock] for x in r[plain]))
                    cells += [f"{g[0]:.1f} ({g[1]:.1f})", f"{i[0]:.1f} ({i[1]:.1f})",
                              f"{g[0] / i[0]:.2f} ({g[1] / i[1]:.2f})"]
                print(f"| {name} | {label} | {n:,} | " + " | ".join(cells) + " |")

    if f"memory_{scrapes[0]}" in results[counts[0]]:
        scrapes_done = results[counts[0]][f"memory_{scrapes[0]}"]["scrapes"]
        print(f"\nMemory over {scrapes_done:,} gzip scrapes one after the other on a kept-alive connection (KiB): "
              "resident before and after them, the peak during them; bytes per row of the resident after and "
              "of the peak, and their growth per row added since the count before:\n")
        print("| daemon | connections | rows | seconds | RSS before | RSS after | peak during | after bytes/row "
              "| peak bytes/row | after growth bytes/row | peak growth bytes/row |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for name in scrapes:
            previous = None
            for n in counts:
                m, rows = results[n][f"memory_{name}"], median(results[n]["whole"], "rows")
                growth = ["", ""]
                if previous and rows > previous[0]:
                    growth = [f"{(m[k] - previous[1][k]) * 1024 / (rows - previous[0]):.0f}"
                              for k in ("rss_after_kib", "hwm_kib")]
                print(f"| {name} | {n:,} | {rows:,.0f} | {m['seconds']:.0f} | {m['rss_before_kib']:,} "
                      f"| {m['rss_after_kib']:,} | {m['hwm_kib']:,} | {m['rss_after_kib'] * 1024 / rows:.0f} "
                      f"| {m['hwm_kib'] * 1024 / rows:.0f} | {growth[0]} | {growth[1]} |")
                previous = (rows, m)

    low, high = counts[0], counts[-1]
    extra_rows = median(results[high]["whole"], "rows") - median(results[low]["whole"], "rows")
    kernel = {}
    if extra_rows > 0:
        for clock in ("wall_ms", "cpu_ms"):
            kernel[clock] = (median(results[high]["read"], clock) - median(results[low]["read"], clock)) \
                * 1e6 / extra_rows
        lowest = (min(x["cpu_ms"] for x in results[high]["read"]) - min(x["cpu_ms"] for x in results[low]["read"])) \
            * 1e6 / extra_rows
        print(f"\nKernel per row (read at {high:,} minus read at {low:,} connections, over {extra_rows:,.0f} rows): "
              f"{kernel['wall_ms']:.0f} ns wall, {kernel['cpu_ms']:.0f} ns CPU (from the minima: {lowest:.0f} ns "
              f"CPU); empty-table read: {median(results[low]['read'], 'wall_ms'):.2f} ms wall")
    if "phases" in results[low]:
        names = list(dict.fromkeys(p["phase"] for p in results[low]["phases"]))
        print("\nThe scrape's work phase by phase (scrape_once beside the daemon; CPU ms and page faults, "
              "medians):\n")
        print("| connections | " + " | ".join(names) + " |")
        print("|---:|" + "---:|" * len(names))
        for n in counts:
            cells = [(statistics.median(p["cpu_ms"] for p in results[n]["phases"] if p["phase"] == name),
                      statistics.median(p["faults"] for p in results[n]["phases"] if p["phase"] == name))
                     for name in names]
            print(f"| {n:,} | " + " | ".join(f"{c:.2f} ({f:.0f})" for c, f in cells) + " |")
    if micro:
        labels = list(MICRO_ENVIRONMENTS)
        print("\ntally_bench, CPU ns per row (median of 5) and share of the kernel's CPU time per row:\n")
        print("| benchmark | " + " | ".join(f"{l} | share" for l in labels) + " |")
        print("|---|" + "---:|---:|" * len(labels))
        for name, by_label in micro.items():
            cells = []
            for label in labels:
                ns = by_label.get(label)
                cells += [f"{ns:.1f}" if ns else "-", f"{ns / kernel['cpu_ms']:.1%}" if ns and kernel else "-"]
            print(f"| {name} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--connections", default="0,10000,50000", help="comma-separated counts")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--server-ports", type=int, default=100)
    parser.add_argument("--first-port", type=int, default=100, help="below the ephemeral range")
    parser.add_argument("--time-limit", type=int, default=1200, help="seconds for the whole run")
    parser.add_argument("--no-micro", action="store_true", help="skip tally_bench")
    parser.add_argument("--phases", action="store_true", help="also time the scrape's phases (scrape_once)")
    parser.add_argument("--compare-daemon", metavar="BINARY",
                        help="another conn_tally build, scraped side by side with the one under test")
    parser.add_argument("--memory-scrapes", type=int, default=100,
                        help="consecutive scrapes per daemon and count for the memory table (0: none)")
    parser.add_argument("--daemon-args", default="",
                        help="extra options for every daemon, e.g. --no-tcp.tcpv6 (space-separated)")
    parser.add_argument("--json", help="write every measurement to this file")
    args = parser.parse_args()
    need_root("scrape_vs_read", "network and mount namespaces")
    if not 1 <= args.repetitions <= 50:
        sys.exit("scrape_vs_read: --repetitions must be 1..50")
    counts = [int(c) for c in args.connections.split(",")]
    tools = build_tools(args.build, ["conn_tally", "read_table", "hold_connections", "tally_bench", "scrape_once"])
    optional = {"tally_bench": args.no_micro, "scrape_once": not args.phases}
    require_built("scrape_vs_read", [path for name, path in tools.items() if not optional.get(name)])
    workdir = prepare("scrape_vs_read", args.time_limit, "scrape_vs_read-")

    results = {}
    for n in counts:
        print(f"... {n} connections", file=sys.stderr, flush=True)
        results[n] = run_count(n, args, tools, workdir)
    micro = None
    if not args.no_micro:
        print("... tally_bench", file=sys.stderr, flush=True)
        micro = run_micro(tools["tally_bench"])
    signal.alarm(0)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "micro": micro}, f, indent=1)
    report(results, micro, args)
    print(f"# daemon output and log: {workdir}", file=sys.stderr)


if __name__ == "__main__":
    main()
