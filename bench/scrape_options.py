#!/usr/bin/env python3
"""The scrape options, whole daemon, side by side in one run (needs root; makes its own
network and mount namespaces, which vanish with it):

1. Cost of --tcp.scrape-tcp6: N connections, half of them IPv4 (/proc/net/tcp) and half
   IPv6 (/proc/net/tcp6); one daemon without the option, one with it, scraped in turn on
   kept-alive connections. Reports the median wall-clock and CPU time of a scrape of each
   and their ratio (option on / option off), and the series each serves; beside them the
   kernel's own cost of producing each table (read_table), the floor of a scrape.
2. Series with and without --tcp.inbound-only: N IPv4 loopback connections to P server
   ports (each connection is two rows: the server end on a listening port and the client
   end on an ephemeral one); one daemon without the option and one with it; the series
   each serves and the ratio of their scrape costs.

    cmake --build build --target conn_tally hold_connections read_table
    sudo /usr/bin/python3 bench/scrape_options.py --build build

Options: --connections 10000, --ports 39, --repetitions 15, --time-limit 900.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (METRIC, KeptAlive, arm_time_limit, cpu_ns, fresh_network_namespace,  # noqa: E402
                      machine_line, measure_read, private_mounts, quiesce, raise_open_file_limit, start_daemon,
                      start_holder, stop, stop_holder)

FIRST, SECOND = 9669, 9670


def series(body: bytes) -> int:
    return body.count(METRIC)


def side_by_side(daemons, repetitions):
    """Scrapes each daemon in turn; per daemon the median wall and CPU ms of a scrape and the
    series of the last one."""
    clients = {label: KeptAlive(port) for label, (port, _, _) in daemons.items()}
    runs = {label: [] for label in daemons}
    last = {}
    for label, client in clients.items():
        client.get("/metrics")  # warm: pools, size hints
    for _ in range(repetitions):
        for label, (port, proc, monitor) in daemons.items():
            quiesce(proc.pid, monitor, timeout=5)
            before = cpu_ns(proc.pid, monitor)
            reply = clients[label].get("/metrics")
            cpu = (cpu_ns(proc.pid, monitor) - before) / 1e6
            assert reply["status"] == 200, reply["status"]
            runs[label].append((reply["wall_ms"], cpu))
            last[label] = reply["body"]
    for client in clients.values():
        client.close()
    return {label: (statistics.median(w for w, _ in r), statistics.median(c for _, c in r), series(last[label]))
            for label, r in runs.items()}


def report(title, results, base, other):
    print(f"\n{title}")
    print(f"{'daemon':<28}{'wall ms':>10}{'CPU ms':>10}{'series':>9}")
    for label, (wall, cpu, n) in results.items():
        print(f"{label:<28}{wall:>10.2f}{cpu:>10.2f}{n:>9}")
    (bw, bc, _), (ow, oc, _) = results[base], results[other]
    print(f"ratio {other} / {base}: wall {ow / bw:.2f}, CPU {oc / bc:.2f}")


def kernel_floor(read_table, repetitions):
    """Median CPU ms of the kernel producing each table, read through a 256 KiB window."""
    cpu = {}
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        cpu[path] = statistics.median(measure_read(read_table, 256, path)["cpu_ms"] for _ in range(repetitions))
    tcp, tcp6 = cpu["/proc/net/tcp"], cpu["/proc/net/tcp6"]
    print(f"kernel, CPU ms: /proc/net/tcp {tcp:.2f}, /proc/net/tcp6 {tcp6:.2f}; both / tcp alone: "
          f"{(tcp + tcp6) / tcp:.2f}")


def run(args, binary, hold, read_table, workdir):
    n, ports = args.connections, args.ports

    fresh_network_namespace(f"{FIRST}-{SECOND}")
    holders = [start_holder(hold, n // 2, 20000, ports, kind="4"),
               start_holder(hold, n - n // 2, 21000, ports, kind="6")]
    started = []
    try:
        off, off_monitor = start_daemon(binary, FIRST, workdir, "tcp4-only")
        started.append(off)
        on, on_monitor = start_daemon(binary, SECOND, workdir, "scrape-tcp6", ["--tcp.scrape-tcp6"])
        started.append(on)
        results = side_by_side({"option off": (FIRST, off, off_monitor),
                                "--tcp.scrape-tcp6": (SECOND, on, on_monitor)}, args.repetitions)
        report(f"{n} connections, {n // 2} IPv4 and {n - n // 2} IPv6, to {ports} server ports of each family "
               f"(medians of {args.repetitions})", results, "option off", "--tcp.scrape-tcp6")
        kernel_floor(read_table, args.repetitions)
    finally:
        for proc in started:
            stop(proc)
        for holder in holders:
            stop_holder(holder)

    fresh_network_namespace(f"{FIRST}-{SECOND}")
    holders = [start_holder(hold, n, 20000, ports, kind="4")]
    started = []
    try:
        every, every_monitor = start_daemon(binary, FIRST, workdir, "every-port")
        started.append(every)
        inbound, inbound_monitor = start_daemon(binary, SECOND, workdir, "inbound-only", ["--tcp.inbound-only"])
        started.append(inbound)
        results = side_by_side({"option off": (FIRST, every, every_monitor),
                                "--tcp.inbound-only": (SECOND, inbound, inbound_monitor)}, args.repetitions)
        report(f"{n} IPv4 connections to {ports} server ports (medians of {args.repetitions})", results,
               "option off", "--tcp.inbound-only")
    finally:
        for proc in started:
            stop(proc)
        for holder in holders:
            stop_holder(holder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--ports", type=int, default=39)
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--time-limit", type=int, default=900)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("scrape_options: needs root (namespaces)")
    binary = os.path.abspath(os.path.join(args.build, "conn_tally"))
    hold = os.path.abspath(os.path.join(args.build, "bench", "hold_connections"))
    read_table = os.path.abspath(os.path.join(args.build, "bench", "read_table"))
    for path in (binary, hold, read_table):
        if not os.access(path, os.X_OK):
            sys.exit(f"scrape_options: {path} not built")
    arm_time_limit(args.time_limit, "scrape_options")
    workdir = tempfile.mkdtemp(prefix="scrape-options-")
    private_mounts("/etc/vexa-exporter")
    raise_open_file_limit()
    print(machine_line())
    t0 = time.monotonic()
    run(args, binary, hold, read_table, workdir)
    print(f"\n({time.monotonic() - t0:.0f}s; daemon logs in {workdir})")


if __name__ == "__main__":
    main()
