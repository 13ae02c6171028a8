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

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (build_tools, machine_line, measure_read, need_root, option_options,  # noqa: E402
                      option_side_by_side, prepare, require_built)


def kernel_floor(read_table, repetitions):
    """Median CPU ms of the kernel producing each table, read through a 256 KiB window."""
    cpu = {}
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        cpu[path] = statistics.median(measure_read(read_table, 256, path)["cpu_ms"] for _ in range(repetitions))
    tcp, tcp6 = cpu["/proc/net/tcp"], cpu["/proc/net/tcp6"]
    print(f"kernel, CPU ms: /proc/net/tcp {tcp:.2f}, /proc/net/tcp6 {tcp6:.2f}; both / tcp alone: "
          f"{(tcp + tcp6) / tcp:.2f}")


def run(args, tools, workdir):
    n, ports, hold = args.connections, args.ports, tools["hold_connections"]
    option_side_by_side(tools["conn_tally"], workdir,
                        [(hold, n // 2, 20000, ports, 300, "4"), (hold, n - n // 2, 21000, ports, 300, "6")],
                        "--tcp.scrape-tcp6", ("tcp4-only", "scrape-tcp6"),
                        f"{n} connections, {n // 2} IPv4 and {n - n // 2} IPv6, to {ports} server ports of each "
                        f"family (medians of {args.repetitions})", args.repetitions,
                        lambda: kernel_floor(tools["read_table"], args.repetitions))
    option_side_by_side(tools["conn_tally"], workdir, [(hold, n, 20000, ports, 300, "4")], "--tcp.inbound-only",
                        ("every-port", "inbound-only"),
                        f"{n} IPv4 connections to {ports} server ports (medians of {args.repetitions})",
                        args.repetitions)


def main():
    parser = option_options(__doc__.splitlines()[0], repetitions=15, time_limit=900)
    args = parser.parse_args()
    need_root("scrape_options")
    tools = build_tools(args.build, ["conn_tally", "hold_connections", "read_table"])
    require_built("scrape_options", tools.values())
    workdir = prepare("scrape_options", args.time_limit, "scrape-options-")
    print(machine_line())
    t0 = time.monotonic()
    run(args, tools, workdir)
    print(f"\n({time.monotonic() - t0:.0f}s; daemon logs in {workdir})")


if __name__ == "__main__":
    main()
