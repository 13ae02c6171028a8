#!/usr/bin/python3
"""--tcp.all-netns benchmark: the CPU time of a scrape that counts 50 other network
namespaces of 200 connections each beside 10,000 connections in the daemon's own,
against the sum of reading those 51 tables in one process, and against a scrape of the
daemon's own table alone (the option off).

Run as root from the repository (see bench/README.md):

    /usr/bin/python3 bench/all_netns.py --build build

The script runs itself again in a PID namespace of its own (unshare --pid --fork
--mount-proc), so the daemons see the namespaces it makes and no other of the machine's.
There it enters a fresh network namespace (the daemons' own) and a private mount
namespace, holds --own connections with hold_connections (both ends in the namespace:
2N ESTABLISHED rows), starts --namespaces holders of --each connections, each in a
network namespace of its own (unshare -n), and two daemons in the own namespace, one
with --tcp.all-netns and one without. Then it times, interleaved and in rotating order,
--repetitions of

  on      GET /metrics of the daemon with --tcp.all-netns (CPU = every daemon thread but
          the connection monitor's);
  off     the same of the daemon without it;
  ebpf    the same of a daemon with --tcp.all-netns --tcp.source=ebpf (its first scrape,
          left out, walks each namespace once);
  reads   read_table over the daemon's own table and over /proc/<pid>/net/tcp of one
          holder per namespace, through a 256 KiB window, each ending at its first short
          read as the daemon's reader does: the thread CPU of the 51 reads, summed (the
          kernel's cost, the floor);
  reads to end  the same, each read on to a call that returns nothing (one more walk of
          the kernel's connection hash table per table below a page or so);

and reports medians and the ratios on / reads, on / off and ebpf / on.

hold_connections and read_table are built from bench/ when --build has none. Bounded by
--time-limit; the processes die with the script.
"""

import argparse
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, fresh_network_namespace, interleave, machine_line,  # noqa: E402
                      measure_scrape, median, need_root, prepare, start, start_daemon, start_holder, stop,
                      stop_holder, wait_line)

HERE = os.path.dirname(os.path.abspath(__file__))


def tool(build, name, workdir):
    built = os.path.join(build, "bench", name)
    if os.access(built, os.X_OK):
        return built
    out = os.path.join(workdir, name)
    subprocess.run(["gcc", "-O2", "-o", out, os.path.join(HERE, f"{name}.c")], check=True, timeout=120)
    return out


def holder_in_new_namespace(hold, n, first_port, server_ports):
    """hold_connections in a network namespace of its own; its pid is the holder's."""
    proc = start(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', hold, str(n),
                  str(first_port), str(server_ports)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    wait_line(proc.stdout, b"ready", timeout=120)
    return proc


def read_all(read_table, paths, short):
    """CPU ms of reading every table once, summed: to a call that returns nothing, or
    (short) to the first short read, where the daemon ends a table."""
    cpu = 0.0
    for path in paths:
        out = subprocess.run([read_table, path, "1", "256", *(["short"] if short else [])], capture_output=True,
                             check=True, timeout=120).stdout
        cpu += int(out.split()[1]) / 1e6
    return {"cpu_ms": cpu}


def run(args, workdir):
    build = os.path.abspath(args.build)
    # read_table from bench/ always: its "short" mode is newer than some builds' copies.
    hold, read_table = tool(build, "hold_connections", workdir), tool("/nonexistent", "read_table", workdir)
    daemon_binary = os.path.join(build, "conn_tally")
    fresh_network_namespace(f"{DAEMON_PORT}-{DAEMON_PORT + 2}")
    holders, daemons = [], {}
    try:
        holders.append(start_holder(hold, args.own, 100, 100))
        for _ in range(args.namespaces):
            holders.append(holder_in_new_namespace(hold, args.each, 100, 10))
        paths = ["/proc/self/net/tcp"] + [f"/proc/{h.pid}/net/tcp" for h in holders[1:]]
        for name, port, extra in (("on", DAEMON_PORT, ["--tcp.all-netns"]), ("off", DAEMON_PORT + 1, []),
                                  ("ebpf", DAEMON_PORT + 2, ["--tcp.all-netns", "--tcp.source=ebpf"])):
            process, monitor = start_daemon(daemon_binary, port, workdir, name, [*extra, *args.daemon_args])
            daemons[name] = (process, monitor, port)

        def scrape(name):
            process, monitor, port = daemons[name]
            return measure_scrape(process.pid, monitor, port)

        # Warm-up: page cache, the daemons' first pass, pools.
        first = scrape("on")
        scrape("off")
        scrape("ebpf")
        read_all(read_table, paths, True)
        measures = [("on", lambda: scrape("on")), ("off", lambda: scrape("off")), ("ebpf", lambda: scrape("ebpf")),
                    ("reads", lambda: read_all(read_table, paths, True)),
                    ("reads_to_end", lambda: read_all(read_table, paths, False))]
        runs = interleave(measures, args.repetitions)
        runs["first_on_samples"] = first["samples"]
        return runs
    finally:
        for process, _, _ in daemons.values():
            stop(process)
        for h in holders:
            stop_holder(h)


def report(runs, args):
    on, off, reads, to_end, ebpf = (median(runs[k], "cpu_ms") for k in ("on", "off", "reads", "reads_to_end", "ebpf"))
    print(f"# {machine_line()}; {args.repetitions} repetitions, medians; a shared, noisy machine")
    print(f"# {args.namespaces} namespaces x {args.each} connections beside {args.own} in the daemon's own "
          f"(2 rows per connection); {runs['first_on_samples']} samples with the option on")
    print(f"| measure | CPU ms |")
    print(f"|---|---:|")
    print(f"| scrape, --tcp.all-netns | {on:.2f} |")
    print(f"| scrape, option off | {off:.2f} |")
    print(f"| scrape, --tcp.all-netns --tcp.source=ebpf | {ebpf:.2f} |")
    print(f"| {args.namespaces + 1} table reads in one process, summed | {reads:.2f} |")
    print(f"| the same, each read on to a call that returns nothing | {to_end:.2f} |")
    print(f"\non / reads = {on / reads:.2f} (target <= 1.2); on / off = {on / off:.2f}; "
          f"ebpf / on = 1/{on / ebpf:.0f} (target <= 1/20)")
    # Each repetition's pair, measured next to each other.
    pairs = sorted(o["cpu_ms"] / e["cpu_ms"] for o, e in zip(runs["on"], runs["ebpf"]) if e["cpu_ms"])
    print("ebpf / on per repetition: " + ", ".join(f"1/{r:.0f}" for r in pairs)
          + (f" (options: {' '.join(args.daemon_args)})" if args.daemon_args else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--namespaces", type=int, default=50)
    parser.add_argument("--each", type=int, default=200, help="connections per other namespace")
    parser.add_argument("--own", type=int, default=10000, help="connections in the daemon's own namespace")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--time-limit", type=int, default=900, help="seconds for the whole run")
    parser.add_argument("--daemon-args", type=str.split, default=[],
                        help="more options for every daemon, e.g. --daemon-args=--tcp.inbound-only")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    need_root("all_netns", "network, mount and PID namespaces")
    if not 1 <= args.repetitions <= 50 or not 1 <= args.namespaces <= 500:
        sys.exit("all_netns: --repetitions must be 1..50, --namespaces 1..500")
    if not args.inside:
        # Everything again in a PID namespace of its own.
        argv = ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
                *sys.argv[1:], "--inside"]
        sys.exit(subprocess.run(argv, timeout=args.time_limit + 60).returncode)
    workdir = prepare("all_netns", args.time_limit, "all_netns-")
    runs = run(args, workdir)
    signal.alarm(0)
    report(runs, args)


if __name__ == "__main__":
    main()
