#!/usr/bin/python3
"""Whether the counts of --tcp.source=ebpf stay equal to the kernel's sockets (`ss`) under
heavy connection churn, a build beside an optional baseline build, in one run.

Run as root from the repository (see bench/README.md, "eBPF count source"):

    /usr/bin/python3 bench/ebpf_churn.py --build build --baseline <conn_tally> --seconds 120

In a fresh network namespace each binary runs as a daemon with --tcp.source=ebpf
(--web.exporter-metrics), side by side. --workers processes then open and close loopback
connections as fast as they can for --seconds (the rate is printed): each connection is
closed by a reset from the client or from the server, by an orderly close from either
side first, or kept in a pool that is renewed as it fills. At --checks points during the
run and at its end the workers pause (their open pool stays), and each daemon's served
counts per port are compared with `ss -tn state established` until they agree, for at
most --settle seconds: the table says how long that took and, where they never agreed,
how many ports differed and by how many connections. The daemons' loss and repair
counters are printed at the end.
"""

import argparse
import collections
import multiprocessing
import os
import random
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import DAEMON_PORT, Running, fresh_network_namespace, launch_daemon, machine_line, prepare  # noqa: E402

SAMPLE = re.compile(r'^netstat_tcp_longterm_connections_total\{port="(\d+)",tcp_version="4"\} (\d+)$', re.M)
FIGURE = re.compile(r'^(conn_tally_ebpf_\w+(?:\{[^}]*\})?) (\d+)$', re.M)


def worker(index, port, go, stop, made, seed):
    """Churns connections to its own listener on port while `go` is set, until `stop`."""
    rng = random.Random(seed)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)
    pool = []
    n = 0
    while not stop.is_set():
        if not go.is_set():
            with made.get_lock():
                made.value += n
            n = 0
            go.wait(0.1)
            continue
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        s, _ = listener.accept()
        n += 1
        way = rng.randrange(10)
        if way == 0:
            pool.append((c, s))
            if len(pool) > 200:
                for pc, ps in pool[:100]:
                    pc.close()
                    ps.close()
                del pool[:100]
            continue
        if way <= 2:
            (c if way == 1 else s).setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            (c if way == 1 else s).close()
            (s if way == 1 else c).close()
        elif way <= 6:
            c.close()
            s.close()
        else:
            s.close()
            c.close()
    with made.get_lock():
        made.value += n


def served(port):
    """The daemon's counts per port (its scrape's own connection left out) and its eBPF
    figures."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        own = conn.getsockname()[1]
        conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    body = data.partition(b"\r\n\r\n")[2].decode()
    counts = {int(p): int(n) for p, n in SAMPLE.findall(body)}
    counts.pop(own, None)
    counts.pop(port, None)
    return counts, dict(FIGURE.findall(body))


def established():
    out = subprocess.run(["ss", "-Htn", "state", "established"], capture_output=True, text=True, timeout=60).stdout
    return collections.Counter(int(line.split()[2].rsplit(":", 1)[1]) for line in out.splitlines())


def compare(ports, settle):
    """Seconds until each daemon's counts equal ss (None: never, with the difference)."""
    result = {}
    t0 = time.monotonic()
    pending = dict(ports)
    last = {}
    while pending and time.monotonic() - t0 < settle:
        want = established()
        for name, port in list(pending.items()):
            got, _ = served(port)
            want_here = {p: n for p, n in want.items() if p not in ports.values()}
            diff = {p: (got.get(p, 0), want_here.get(p, 0)) for p in set(got) | set(want_here)
                    if got.get(p, 0) != want_here.get(p, 0)}
            if not diff:
                result[name] = {"seconds": time.monotonic() - t0}
                del pending[name]
            else:
                last[name] = diff
        time.sleep(0.2)
    for name in pending:
        diff = last.get(name, {})
        result[name] = {"seconds": None, "ports": len(diff), "connections": sum(abs(a - b) for a, b in diff.values())}
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--baseline", help="a conn_tally binary to compare with (e.g. one built from main)")
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--checks", type=int, default=3, help="comparisons during the run (and one at its end)")
    parser.add_argument("--settle", type=float, default=30, help="seconds a comparison may wait for agreement")
    parser.add_argument("--first-port", type=int, default=1000)
    parser.add_argument("--time-limit", type=int, default=1800, help="seconds for the whole run")
    args = parser.parse_args()
    binaries = {"build": os.path.abspath(os.path.join(args.build, "conn_tally"))}
    if args.baseline:
        binaries["baseline"] = os.path.abspath(args.baseline)
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not there")
    workdir = prepare("ebpf_churn", args.time_limit, "ebpf-churn-")
    ports = {name: DAEMON_PORT + i for i, name in enumerate(binaries)}
    fresh_network_namespace(f"{DAEMON_PORT}-{DAEMON_PORT + len(binaries) - 1}")
    rows = []
    with Running() as running:
        for name, binary in binaries.items():
            running.add(launch_daemon(binary, ports[name], workdir, f"churn-{name}",
                                      ["--tcp.source=ebpf", "--web.exporter-metrics"], timeout=60))
        go, stop = multiprocessing.Event(), multiprocessing.Event()
        made = multiprocessing.Value("q", 0)
        go.set()
        workers = [multiprocessing.Process(target=worker, args=(i, args.first_port + i, go, stop, made, i))
                   for i in range(args.workers)]
        for w in workers:
            w.start()
        try:
            slice_seconds = args.seconds / (args.checks + 1)
            churned = 0.0
            for point in range(args.checks + 1):
                t0 = time.monotonic()
                time.sleep(slice_seconds)
                go.clear()
                churned += time.monotonic() - t0
                time.sleep(0.5)  # the workers see the pause
                rows.append({"at": churned, "connections": made.value, "result": compare(ports, args.settle)})
                go.set()
        finally:
            stop.set()
            go.set()
            for w in workers:
                w.join(30)
        figures = {name: served(port)[1] for name, port in ports.items()}
    print(machine_line())
    total = rows[-1]["connections"]
    print(f"\n{args.workers} workers, {args.seconds:.0f} s of churn: {total} connections "
          f"({total / rows[-1]['at']:.0f} a second); counts against ss at {len(rows)} pauses "
          f"(seconds until equal, or ports and connections still different after {args.settle:.0f} s)\n")
    names = list(binaries)
    print("| after | connections | " + " | ".join(names) + " |")
    print("|---:|---:|" + "---|" * len(names))
    for row in rows:
        cells = []
        for name in names:
            r = row["result"][name]
            cells.append(f"equal after {r['seconds']:.1f} s" if r["seconds"] is not None else
                         f"**{r['ports']} ports, {r['connections']} connections off**")
        print(f"| {row['at']:.0f} s | {row['connections']} | " + " | ".join(cells) + " |")
    for name in names:
        print(f"\n{name}: " + ", ".join(f"{k} {v}" for k, v in sorted(figures[name].items())))
    print(f"\nload average after: {os.getloadavg()[0]:.1f}; daemons' files in {workdir}")


if __name__ == "__main__":
    main()
