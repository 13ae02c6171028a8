#!/usr/bin/python3
"""--tcp.all-netns bounds: what network namespaces that any user makes cost a scrape, a
build beside a baseline build.

Run as root from the repository (see bench/README.md):

    /usr/bin/python3 bench/netns_bounds.py --build build --baseline /path/to/conn_tally

In a fresh network namespace of its own, the script starts, as nobody, --namespaces
holders in `unshare -rn` (a user namespace and a network namespace of their own, as any
user makes them), each holding --listeners listeners with one connection to each
(hold_connections), and beside them, also as nobody, a daemon of the build and one of the
baseline, both with --tcp.all-netns --tcp.inbound-only --web.exporter-metrics (and the
build's with --extra, e.g. "--tcp.netns-user-owned"). Then it times, interleaved and in
rotating order, --repetitions scrapes of each (wall time, CPU of every daemon thread but
the connection monitor's, samples of the connection family, lines of the body) and
reports medians side by side.

Bounded by --time-limit; the processes die with the script.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, fresh_network_namespace, interleave, machine_line, measure_scrape,  # noqa: E402
                      median, need_root, prepare, start, start_daemon, stop, stop_holder, wait_line)

HERE = os.path.dirname(os.path.abspath(__file__))
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def hold_tool(build, workdir):
    built = os.path.join(build, "bench", "hold_connections")
    out = os.path.join(workdir, "hold_connections")
    if os.access(built, os.X_OK):
        shutil.copyfile(built, out)
    else:
        subprocess.run(["gcc", "-O2", "-o", out, os.path.join(HERE, "hold_connections.c")], check=True, timeout=120)
    os.chmod(out, 0o755)
    return out


def holder_of_nobody(hold, listeners):
    """hold_connections as nobody in namespaces of its own: `listeners` listeners from port
    20000 on, one connection to each."""
    proc = start([*NOBODY, "unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', hold, str(listeners),
                  "20000", str(listeners)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    wait_line(proc.stdout, b"ready", timeout=300)
    return proc


def lines(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=120) as reply:
        return {"lines": reply.read().count(b"\n")}


def run(args, workdir):
    os.chmod(workdir, 0o777)  # the daemons run as nobody and write their logs there
    hold = hold_tool(os.path.abspath(args.build), workdir)
    binaries = {"build": os.path.join(os.path.abspath(args.build), "conn_tally"), "baseline": args.baseline}
    copies = {}
    for name, path in binaries.items():
        copies[name] = os.path.join(workdir, f"conn_tally-{name}")
        shutil.copyfile(path, copies[name])
        os.chmod(copies[name], 0o755)
    fresh_network_namespace(f"{DAEMON_PORT}-{DAEMON_PORT + 1}")
    holders, daemons = [], {}
    try:
        common = ["--tcp.all-netns", "--tcp.inbound-only", "--web.exporter-metrics"]
        for name, port, extra in (("build", DAEMON_PORT, args.extra.split()), ("baseline", DAEMON_PORT + 1, [])):
            process, monitor = start_daemon(copies[name], port, workdir, name, [*common, *extra], prefix=NOBODY)
            daemons[name] = (process, monitor, port)
        empty = {name: lines(port)["lines"] for name, (_, _, port) in daemons.items()}
        for _ in range(args.namespaces):
            holders.append(holder_of_nobody(hold, args.listeners))

        def scrape(name):
            process, monitor, port = daemons[name]
            return measure_scrape(process.pid, monitor, port)

        for name in daemons:
            scrape(name)  # warm-up
        measures = [(name, lambda name=name: scrape(name)) for name in daemons]
        measures += [(f"{name} lines", lambda port=port: lines(port)) for name, (_, _, port) in daemons.items()]
        runs = interleave(measures, args.repetitions)
        runs["empty"] = empty
        return runs
    finally:
        for process, _, _ in daemons.values():
            stop(process)
        for h in holders:
            stop_holder(h)


def report(runs, args):
    print(f"# {machine_line()}; {args.repetitions} repetitions, medians; a shared, noisy machine")
    print(f"# as nobody: {args.namespaces} `unshare -rn` namespaces x {args.listeners} listeners, one connection "
          f"each; daemons as nobody with --tcp.all-netns --tcp.inbound-only --web.exporter-metrics"
          f"{' and, the build, ' + args.extra if args.extra else ''}")
    print("| daemon | scrape wall ms | scrape CPU ms | samples | body lines | lines added by the namespaces |")
    print("|---|---:|---:|---:|---:|---:|")
    for name in ("build", "baseline"):
        body = median(runs[f"{name} lines"], "lines")
        print(f"| {name} | {median(runs[name], 'wall_ms'):.1f} | {median(runs[name], 'cpu_ms'):.1f} | "
              f"{median(runs[name], 'samples'):.0f} | {body:.0f} | {body - runs['empty'][name]:.0f} |")
    print(f"\nbuild / baseline: wall {median(runs['build'], 'wall_ms') / median(runs['baseline'], 'wall_ms'):.3f}, "
          f"CPU {median(runs['build'], 'cpu_ms') / median(runs['baseline'], 'cpu_ms'):.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--baseline", required=True, help="the conn_tally binary to compare with")
    parser.add_argument("--namespaces", type=int, default=3)
    parser.add_argument("--listeners", type=int, default=2000, help="listeners (and connections) per namespace")
    parser.add_argument("--extra", default="", help="more options for the build's daemon, space-separated")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--time-limit", type=int, default=900, help="seconds for the whole run")
    args = parser.parse_args()
    need_root("netns_bounds", "network and mount namespaces, and running as nobody")
    if not 1 <= args.repetitions <= 50 or not 1 <= args.namespaces <= 2000 or not 1 <= args.listeners <= 20000:
        sys.exit("netns_bounds: --repetitions must be 1..50, --namespaces 1..2000, --listeners 1..20000")
    workdir = prepare("netns_bounds", args.time_limit, "netns_bounds-")
    runs = run(args, workdir)
    signal.alarm(0)
    report(runs, args)


if __name__ == "__main__":
    main()
