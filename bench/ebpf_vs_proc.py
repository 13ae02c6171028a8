#!/usr/bin/python3
"""What --tcp.source=ebpf saves against the socket tables (--tcp.source=proc), side by side
in one run: scrape CPU and wall time at 10,000, 50,000 and 200,000 loopback connections,
the kernel memory the BPF maps take per counted socket, and the cost of the state-change
tracepoint while 1,000 connections a second are opened and closed.

Run as root from the repository (see bench/README.md, "eBPF count source"):

    /usr/bin/python3 bench/ebpf_vs_proc.py --build build

For each connection count the script enters a fresh network namespace, has
hold_connections open the connections (N connections are 2N ESTABLISHED sockets, both
ends in the namespace), and starts two daemons of the same build on loopback: one with
the default source and one with --tcp.source=ebpf. It then scrapes them --repetitions
times each, interleaved (GET /metrics with gzip on a new connection), and records for
every scrape the wall time and the daemon's CPU time (every thread but the connection
monitor, which reads the tables once a second in both). The ratio is ebpf ÷ proc of the
medians.

Memory: the kernel's slab and per-CPU memory (/proc/meminfo) just before and after the
eBPF daemon starts, whose start walks the existing sockets and gives each a mark, divided
by the sockets counted; on a shared machine other work moves these figures too, so it is
also taken at the largest count only as a rough figure. The counts map's own size is
bpftool's memlock figure.

Churn (--churn-seconds, at the smallest count): a client in the namespace opens and
closes --churn-rate connections a second while both daemons idle; with the kernel's BPF
statistics on (kernel.bpf_stats_enabled, restored afterwards) the tracepoint program's
run count and run time give its cost per state change and per second; the eBPF daemon's
own CPU meanwhile (no scrapes) is shown beside the other's.

Server-shaped (--shape server): the clients live in another network namespace, joined
to the daemons' by a veth pair, so the daemons' tables hold only the server ends, on
--server-ports ports (20 by default in this shape) - a server's shape, where the eBPF
counts hold a few groups whatever the connections.

An option in eBPF mode (--option, e.g. --option=--tcp.listeners): both daemons take
--tcp.source=ebpf and the second also the option, so the ratio is option on ÷ off; the
kernel memory and churn measures, which are about the eBPF start, are left out.

Idle (--idle-seconds): after the scrapes, each daemon's whole CPU time (every thread,
the connection monitor's included) over that many seconds without scrapes, as a share of
one core: what the daemon costs between scrapes.

Everything is bounded (--time-limit, a timeout on every wait); processes started here die
with it, the namespaces vanish with their last process.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, ClientNamespace, Running, build_tools, cpu_ns, fresh_network_namespace,  # noqa: E402
                      interleave, launch_daemon, machine_line, need_root, prepare, process_cpu_ns, require_built,
                      start_holder, thread_names, timed_get)

PROC_PORT, EBPF_PORT = DAEMON_PORT, DAEMON_PORT + 1


def scrape_cpu_ns(pid):
    """CPU time of pid but its connection monitor's threads ("monitor", "monitor-aux"),
    which read the tables on their own in both daemons."""
    return cpu_ns(pid, [tid for tid, name in thread_names(pid).items() if name.startswith("monitor")])


def meminfo_kib():
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, _, rest = line.partition(":")
            values[key] = int(rest.split()[0])
    return values["Slab"] + values.get("Percpu", 0)


def bpftool(kind):
    """The machine's BPF programs or maps ("prog", "map") as bpftool lists them: id → record."""
    out = subprocess.run(["bpftool", "-j", kind, "show"], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    return {r["id"]: r for r in json.loads(out)}


def bpf_programs(ids):
    """The programs among ids: name → (run_cnt, run_time_ns)."""
    progs = bpftool("prog")
    return {progs[i]["name"]: (progs[i].get("run_cnt", 0), progs[i].get("run_time_ns", 0)) for i in ids if i in progs}


def scrape(daemon, port):
    r = timed_get(port, cpu=lambda: scrape_cpu_ns(daemon.pid))
    return {"wall_ms": r["wall_ms"], "cpu_ms": r["cpu_ms"], "samples": r["lines"]}


def churn(rate, seconds, port):
    """Opens and closes `rate` loopback connections a second to a listener on port; returns
    how many it made."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)
    made = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        tick = time.monotonic()
        for _ in range(rate // 10):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            s, _ = listener.accept()
            # Reset: no TIME_WAIT sockets pile up over the run.
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            s.close()
            made += 1
        time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
    listener.close()
    return made


def idle_cpu_percent(daemons, seconds):
    """Each daemon's CPU over `seconds` without scrapes, in % of one core: name → share."""
    before = {name: process_cpu_ns(d.pid) for name, d in daemons.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    return {name: (process_cpu_ns(d.pid) - before[name]) / 1e9 / elapsed * 100 for name, d in daemons.items()}


def run_count(count, args, tools, workdir, first):
    fresh_network_namespace(f"{PROC_PORT}-{EBPF_PORT}")
    clients = ClientNamespace(f"ct-bench-clients-{os.getpid()}-{count}") if args.shape == "server" else None
    try:
        return measure_count(count, args, tools, workdir, first, clients)
    finally:
        if clients is not None:
            clients.close()


def pair(args):
    """The two daemons compared: ((label, options), (label, options))."""
    if args.option:
        ebpf = ["--tcp.source=ebpf", *args.daemon_args]
        return ("off", ebpf), ("on", [*ebpf, args.option])
    return ("proc", args.daemon_args), ("ebpf", ["--tcp.source=ebpf", *args.daemon_args])


def measure_count(count, args, tools, workdir, first, clients):
    result = {"connections": count}
    (base, base_args), (other, other_args) = pair(args)
    daemons = []
    with Running() as running:
        running.add(start_holder(tools["hold_connections"], count, args.first_port, args.server_ports,
                                 clients=clients))
        proc = running.add(launch_daemon(tools["conn_tally"], PROC_PORT, workdir, f"{base}-{count}", base_args,
                                         timeout=60))
        daemons.append(proc)
        # The eBPF daemon's programs and maps are those that appear with it (bpftool may
        # not name the processes that hold them).
        progs_before, maps_before = set(bpftool("prog")), set(bpftool("map"))
        before = meminfo_kib()
        ebpf = running.add(launch_daemon(tools["conn_tally"], EBPF_PORT, workdir, f"{other}-{count}", other_args,
                                         timeout=120))
        daemons.append(ebpf)
        after = meminfo_kib()
        ebpf_progs = set(bpftool("prog")) - progs_before
        sockets = count if clients is not None else 2 * count
        if not args.option:
            result["kernel_kib_delta"] = after - before
            result["bytes_per_socket"] = (after - before) * 1024 / sockets
            result["memlock"] = {m["name"]: m.get("bytes_memlock") for i, m in bpftool("map").items()
                                 if i not in maps_before and m.get("name") in ("counts", "sock_marks")}
        runs = interleave([(base, lambda: scrape(proc, PROC_PORT)), (other, lambda: scrape(ebpf, EBPF_PORT))],
                          args.repetitions)
        result["runs"] = runs
        for key in ("cpu_ms", "wall_ms"):
            p = statistics.median(r[key] for r in runs[base])
            e = statistics.median(r[key] for r in runs[other])
            result[key] = {base: p, other: e, "ratio": e / p if p else None}
        if args.idle_seconds > 0:
            result["idle_percent"] = idle_cpu_percent({base: proc, other: ebpf}, args.idle_seconds)
        if first and args.churn_seconds > 0 and not args.option:
            enabled = open("/proc/sys/kernel/bpf_stats_enabled").read().strip()
            with open("/proc/sys/kernel/bpf_stats_enabled", "w") as f:
                f.write("1\n")
            try:
                cpu0 = {d.pid: process_cpu_ns(d.pid) for d in daemons}
                progs0 = bpf_programs(ebpf_progs)
                t0 = time.monotonic()
                made = churn(args.churn_rate, args.churn_seconds, args.churn_port)
                elapsed = time.monotonic() - t0
                progs1 = bpf_programs(ebpf_progs)
                cpu1 = {d.pid: process_cpu_ns(d.pid) for d in daemons}
            finally:
                with open("/proc/sys/kernel/bpf_stats_enabled", "w") as f:
                    f.write(f"{enabled}\n")
            cnt = progs1["on_state_change"][0] - progs0.get("on_state_change", (0, 0))[0]
            ns = progs1["on_state_change"][1] - progs0.get("on_state_change", (0, 0))[1]
            result["churn"] = {
                "connections": made, "seconds": elapsed, "state_changes": cnt,
                "ns_per_change": ns / cnt if cnt else None, "cpu_share_percent": ns / elapsed / 1e7,
                "proc_daemon_cpu_ms_per_s": (cpu1[proc.pid] - cpu0[proc.pid]) / 1e6 / elapsed,
                "ebpf_daemon_cpu_ms_per_s": (cpu1[ebpf.pid] - cpu0[ebpf.pid]) / 1e6 / elapsed,
            }
    return result


def report(results, args):
    shape = ("server-shaped: clients in another namespace over a veth pair, "
             f"{args.server_ports} server ports" if args.shape == "server" else
             f"local: both ends in the daemons' namespace, {args.server_ports} server ports")
    print(f"machine: {machine_line()}; {args.repetitions} scrapes of each daemon per count, interleaved; "
          f"{shape}; options of both daemons: {' '.join(args.daemon_args) or '(none)'}\n")
    if args.option:
        report_option(results, args)
        return
    print("| connections | samples | scrape CPU proc / ebpf (ms) | ratio | scrape wall proc / ebpf (ms) | ratio |")
    print("|---:|---:|---:|---:|---:|---:|")
    for r in results:
        c, w = r["cpu_ms"], r["wall_ms"]
        print(f"| {r['connections']:,} | {r['runs']['ebpf'][0]['samples']} | {c['proc']:.1f} / {c['ebpf']:.2f} | "
              f"1/{1 / c['ratio']:.0f} | {w['proc']:.1f} / {w['ebpf']:.2f} | 1/{1 / w['ratio']:.0f} |")
    print("\n| connections | kernel memory at the eBPF start (KiB) | per counted socket (bytes) | maps' memlock |")
    print("|---:|---:|---:|---|")
    for r in results:
        print(f"| {r['connections']:,} | {r['kernel_kib_delta']:,} | {r['bytes_per_socket']:.0f} | {r['memlock']} |")
    if any("idle_percent" in r for r in results):
        print(f"\n| connections | idle CPU over {args.idle_seconds:.0f} s, proc / ebpf (% of one core) |")
        print("|---:|---:|")
        for r in results:
            if "idle_percent" in r:
                i = r["idle_percent"]
                print(f"| {r['connections']:,} | {i['proc']:.2f} / {i['ebpf']:.3f} |")
    for r in results:
        if "churn" in r:
            ch = r["churn"]
            print(f"\nchurn at {r['connections']:,} held connections: {ch['connections']:,} connections in "
                  f"{ch['seconds']:.1f} s, {ch['state_changes']:,} state changes seen by the program, "
                  f"{ch['ns_per_change']:.0f} ns each, {ch['cpu_share_percent']:.3f} % of one core; "
                  f"daemon CPU meanwhile: proc {ch['proc_daemon_cpu_ms_per_s']:.1f} ms/s, "
                  f"ebpf {ch['ebpf_daemon_cpu_ms_per_s']:.1f} ms/s (both include their monitors)")


def report_option(results, args):
    print(f"both daemons --tcp.source=ebpf; on: {args.option}\n")
    print("| connections | samples off / on | scrape CPU off / on (ms) | ratio | scrape wall off / on (ms) | ratio |")
    print("|---:|---:|---:|---:|---:|---:|")
    for r in results:
        c, w = r["cpu_ms"], r["wall_ms"]
        print(f"| {r['connections']:,} | {r['runs']['off'][0]['samples']} / {r['runs']['on'][0]['samples']} | "
              f"{c['off']:.2f} / {c['on']:.2f} | {c['ratio']:.2f} | {w['off']:.2f} / {w['on']:.2f} | "
              f"{w['ratio']:.2f} |")
    if any("idle_percent" in r for r in results):
        print(f"\n| connections | idle CPU over {args.idle_seconds:.0f} s, off / on (% of one core) |")
        print("|---:|---:|")
        for r in results:
            if "idle_percent" in r:
                i = r["idle_percent"]
                print(f"| {r['connections']:,} | {i['off']:.3f} / {i['on']:.3f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--connections", default="10000,50000,200000")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--shape", choices=("local", "server"), default="local",
                        help="local: both ends in the daemons' namespace; server: clients in another one")
    parser.add_argument("--server-ports", type=int, help="default 100 (local), 20 (server)")
    parser.add_argument("--idle-seconds", type=float, default=20, help="0 leaves the idle measure out")
    parser.add_argument("--first-port", type=int, default=100, help="below the ephemeral range")
    parser.add_argument("--churn-seconds", type=float, default=10, help="0 leaves the churn out")
    parser.add_argument("--churn-rate", type=int, default=1000, help="connections a second")
    parser.add_argument("--churn-port", type=int, default=900)
    parser.add_argument("--daemon-args", type=str.split, default=[],
                        help='options for both daemons, e.g. "--tcp.inbound-only" (a small body: the server ports only)')
    parser.add_argument("--option", help="compare this option on and off, both daemons in eBPF mode "
                        "(e.g. --option=--tcp.listeners)")
    parser.add_argument("--time-limit", type=int, default=2400, help="seconds for the whole run")
    parser.add_argument("--json", help="write every measurement to this file")
    args = parser.parse_args()
    if args.server_ports is None:
        args.server_ports = 20 if args.shape == "server" else 100
    need_root("ebpf_vs_proc", "network and mount namespaces, BPF")
    tools = build_tools(args.build, ["conn_tally", "hold_connections"])
    require_built("ebpf_vs_proc", tools.values())
    workdir = prepare("ebpf_vs_proc", args.time_limit, "ebpf_vs_proc-")
    results = []
    for i, count in enumerate(int(c) for c in args.connections.split(",")):
        print(f"... {count} connections", file=sys.stderr, flush=True)
        results.append(run_count(count, args, tools, workdir, first=i == 0))
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"args": vars(args), "machine": machine_line(), "results": results}, f, indent=1)
    signal.alarm(0)
    report(results, args)
    print(f"# the daemons' logs: {workdir}", file=sys.stderr)


if __name__ == "__main__":
    main()
