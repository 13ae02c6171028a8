#!/usr/bin/python3
"""What the BPF program of --tcp.source=ebpf costs per traced socket state change, a build
beside a baseline build, in one run, from the kernel's own statistics.

Run as root from the repository (see bench/README.md, "eBPF count source"):

    /usr/bin/python3 bench/ebpf_event_cost.py --build build --baseline <conn_tally>

In a fresh network namespace, with the kernel's BPF statistics on (kernel.bpf_stats_enabled,
restored afterwards), each round starts each binary in turn with --tcp.source=ebpf (one at
a time, the order rotating), opens and closes --connections loopback connections (client
close first, server close first and resets in turn, a tenth kept open until the round
ends) and stops it. For every program of the daemon it reads run_cnt and run_time_ns from
the kernel before and after the connections: the cost per traced change of a daemon is the time of all its
programs that run on the tracepoint divided by the changes traced (the run count of its
first tracepoint program). The figures are medians over the rounds; the load average is
printed with them, as the machine is shared.
"""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import DAEMON_PORT, Running, fresh_network_namespace, launch_daemon, machine_line, prepare  # noqa: E402


def programs():
    """The machine's BPF programs: id → (name, type, run_cnt, run_time_ns)."""
    out = subprocess.run(["bpftool", "-j", "prog", "show"], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    return {p["id"]: (p.get("name", ""), p.get("type", ""), p.get("run_cnt", 0), p.get("run_time_ns", 0))
            for p in json.loads(out)}


def churn(n, port):
    """Opens and closes n loopback connections, in three ways of closing, a tenth kept open
    until the end."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)
    kept = []
    for i in range(n):
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        s, _ = listener.accept()
        way = i % 10
        if way == 0:
            kept.append((c, s))
            continue
        if way <= 3:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            s.close()
        elif way <= 6:
            c.close()
            s.close()
        else:
            s.close()
            c.close()
    for c, s in kept:
        c.close()
        s.close()
    listener.close()


def measure(name, binary, args, workdir, r):
    """One round of one daemon: its programs' cost per traced change."""
    extra = args.daemon_args if name == "build" else []
    with Running() as running:
        before = set(programs())
        running.add(launch_daemon(binary, DAEMON_PORT, workdir, f"ebpf-{name}-{r}", ["--tcp.source=ebpf", *extra],
                                  timeout=60))
        mine = set(programs()) - before
        p0 = programs()
        churn(args.connections, args.port)
        p1 = programs()
    traced = [i for i in mine if i in p0 and i in p1 and p1[i][1] == "tracing" and p1[i][0] != "walk"]
    first = min(traced)
    changes = p1[first][2] - p0[first][2]
    by_program = {p1[i][0]: (p1[i][3] - p0[i][3]) / changes for i in traced if changes}
    return {"changes": changes, "ns_per_change": sum(by_program.values()), "by_program": by_program}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--baseline", help="a conn_tally binary to compare with (e.g. one built from main)")
    parser.add_argument("--connections", type=int, default=20000, help="per round (default 20000)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--port", type=int, default=900)
    parser.add_argument("--daemon-args", type=str.split, default=[], help="more options for the build's daemon")
    parser.add_argument("--time-limit", type=int, default=1200, help="seconds for the whole run")
    args = parser.parse_args()
    binaries = {"build": os.path.abspath(os.path.join(args.build, "conn_tally"))}
    if args.baseline:
        binaries["baseline"] = os.path.abspath(args.baseline)
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not there")
    workdir = prepare("ebpf_event_cost", args.time_limit, "ebpf-event-cost-")
    fresh_network_namespace(f"{DAEMON_PORT}-{DAEMON_PORT}")
    enabled = open("/proc/sys/kernel/bpf_stats_enabled").read().strip()
    rounds = {name: [] for name in binaries}
    with open("/proc/sys/kernel/bpf_stats_enabled", "w") as f:
        f.write("1\n")
    try:
        for r in range(args.rounds):
            names = list(binaries)
            # One daemon at a time, in turns: the programs of two would share the changes
            # and the later one would find the sockets in the cache.
            for name in names[r % len(names):] + names[:r % len(names)]:
                rounds[name].append(measure(name, binaries[name], args, workdir, r))
    finally:
        with open("/proc/sys/kernel/bpf_stats_enabled", "w") as f:
            f.write(f"{enabled}\n")
    print(machine_line())
    print(f"\n{args.connections} loopback connections opened and closed per round, {args.rounds} rounds; "
          "ns per traced state change (all the daemon's tracepoint programs), median [min-max]\n")
    print("| binary | changes per round | ns per change | by program |")
    print("|---|---:|---:|---|")
    for name, runs in rounds.items():
        values = [r["ns_per_change"] for r in runs]
        programs_seen = sorted(runs[0]["by_program"])
        parts = ", ".join(f"{p} {statistics.median(r['by_program'][p] for r in runs):.0f}" for p in programs_seen)
        print(f"| {name} | {statistics.median(r['changes'] for r in runs):.0f} | "
              f"{statistics.median(values):.0f} [{min(values):.0f}-{max(values):.0f}] | {parts} |")
    print(f"\nload average after: {os.getloadavg()[0]:.1f}; daemons' files in {workdir}")


if __name__ == "__main__":
    main()
