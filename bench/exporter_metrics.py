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

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (build_tools, machine_line, need_root, option_options, option_side_by_side,  # noqa: E402
                      prepare, require_built)


def main():
    parser = option_options(__doc__.splitlines()[0], repetitions=25, time_limit=600)
    args = parser.parse_args()
    need_root("exporter_metrics")
    tools = build_tools(args.build, ["conn_tally", "hold_connections"])
    require_built("exporter_metrics", tools.values())
    workdir = prepare("exporter_metrics", args.time_limit, "exporter-metrics-")
    print(machine_line())
    t0 = time.monotonic()
    option_side_by_side(tools["conn_tally"], workdir,
                        [(tools["hold_connections"], args.connections, 20000, args.ports, 300, "4")],
                        "--web.exporter-metrics", ("option-off", "exporter-metrics"),
                        f"{args.connections} IPv4 connections to {args.ports} server ports "
                        f"(medians of {args.repetitions})", args.repetitions)
    print(f"\n({time.monotonic() - t0:.0f}s; daemon logs in {workdir})")


if __name__ == "__main__":
    main()
