#!/usr/bin/env python3
"""Cost of --tcp.listeners, whole daemon, side by side in one run (needs root; makes its
own network and mount namespaces, which vanish with it): N IPv4 loopback connections to P
server ports; one daemon without the option and one with it, scraped in turn on
kept-alive connections. Reports the median wall-clock and CPU time of a scrape of each,
their ratio (option on / option off) and the series each serves.

    cmake --build build --target conn_tally hold_connections
    sudo /usr/bin/python3 bench/listeners.py --build build

Options: --connections 10000, --ports 39, --repetitions 15, --time-limit 900.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (build_tools, machine_line, need_root, option_options, option_side_by_side,  # noqa: E402
                      prepare, require_built)


def main():
    parser = option_options(__doc__.splitlines()[0], repetitions=15, time_limit=900)
    args = parser.parse_args()
    need_root("listeners")
    tools = build_tools(args.build, ["conn_tally", "hold_connections"])
    require_built("listeners", tools.values())
    workdir = prepare("listeners", args.time_limit, "listeners-")
    print(machine_line())
    t0 = time.monotonic()
    n, ports = args.connections, args.ports
    option_side_by_side(tools["conn_tally"], workdir, [(tools["hold_connections"], n, 20000, ports, 300, "4")],
                        "--tcp.listeners", ("listeners-off", "listeners-on"),
                        f"{n} IPv4 connections to {ports} server ports (medians of {args.repetitions})",
                        args.repetitions)
    print(f"\n({time.monotonic() - t0:.0f}s; daemon logs in {workdir})")


if __name__ == "__main__":
    main()
