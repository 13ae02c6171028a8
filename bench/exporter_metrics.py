#!/usr/bin/env python3
"""Cost of --web.exporter-metrics, whole daemon, side by side in one run (needs root; makes
its own network and mount namespaces, which vanish with it): N IPv4 loopback connections to
P server ports; one daemon without the option, one with it, scraped in turn on kept-alive
connections. Reports the median wall-clock and CPU time of a scrape of each and their ratio
(option on / option off).

    cmake --build build --target conn_tally hold_connections
    sudo /usr/bin/python3 bench/exporter_metrics.py --build build

Options: --connections 10000, --ports 39, --repetitions 25, --time-limit 600.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (arm_time_limit, fresh_network_namespace, machine_line, private_mounts,  # noqa: E402
                      raise_open_file_limit, start_daemon, start_holder, stop, stop_holder)
from scrape_options import FIRST, SECOND, report, side_by_side  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--ports", type=int, default=39)
    parser.add_argument("--repetitions", type=int, default=25)
    parser.add_argument("--time-limit", type=int, default=600)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("exporter_metrics: needs root (namespaces)")
    binary = os.path.abspath(os.path.join(args.build, "conn_tally"))
    hold = os.path.abspath(os.path.join(args.build, "bench", "hold_connections"))
    for path in (binary, hold):
        if not os.access(path, os.X_OK):
            sys.exit(f"exporter_metrics: {path} not built")
    arm_time_limit(args.time_limit, "exporter_metrics")
    workdir = tempfile.mkdtemp(prefix="exporter-metrics-")
    private_mounts("/etc/vexa-exporter")
    raise_open_file_limit()
    print(machine_line())
    t0 = time.monotonic()
    fresh_network_namespace(f"{FIRST}-{SECOND}")
    holder = start_holder(hold, args.connections, 20000, args.ports, kind="4")
    started = []
    try:
        off, off_monitor = start_daemon(binary, FIRST, workdir, "option-off")
        started.append(off)
        on, on_monitor = start_daemon(binary, SECOND, workdir, "exporter-metrics", ["--web.exporter-metrics"])
        started.append(on)
        results = side_by_side({"option off": (FIRST, off, off_monitor),
                                "--web.exporter-metrics": (SECOND, on, on_monitor)}, args.repetitions)
        report(f"{args.connections} IPv4 connections to {args.ports} server ports "
               f"(medians of {args.repetitions})", results, "option off", "--web.exporter-metrics")
    finally:
        for proc in started:
            stop(proc)
        stop_holder(holder)
    print(f"\n({time.monotonic() - t0:.0f}s; daemon logs in {workdir})")


if __name__ == "__main__":
    main()
