#!/usr/bin/python3
"""Whole-daemon benchmark: the daemon's peak memory while many clients send worst-shape
requests at once, and whether scrapes are answered meanwhile.

Run as root from the repository (see bench/README.md, "Request memory"):

    /usr/bin/python3 bench/request_memory.py --build build --compare-daemon /path/to/baseline/conn_tally

In a fresh network namespace (and a private mount namespace), for each daemon (this build,
and the one given with --compare-daemon), each mode and each shape, one fresh daemon:

  modes   plain       no web configuration file;
          basic-auth  a web configuration file with one user (bcrypt cost 10); every flood
                      request carries a wrong password of its own, so each one misses the
                      credentials cache and waits for a hash;
  shapes  tiny-fields a head of just under 1 MiB made of "a:b" fields;
          one-field   a head of just under 1 MiB with one field holding nearly all of it.

--connections clients (200) each send such a request in 64 KiB pieces, one piece per
client per round with --pause seconds between rounds, so that all of them are being read
at once; each stops sending once the daemon has answered it. Meanwhile a scraper sends
GET /metrics once a second (with the right password, on a new connection) and times the
reply. Reported per run: the daemon's peak resident memory (VmHWM), the slowest scrape and
the scrapes that failed or took longer than 1 s, and how the flood's requests were answered
(by status; "none" for a connection closed without a reply, "open" for one still waiting at
the end of the run).

Everything is bounded by --time-limit; processes started here die with it. Markdown tables
on standard output; --json writes every measurement. The machine is shared: timings move
with its load, the memory figures much less.
"""

import argparse
import collections
import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DAEMON_PORT, PASSWORD, USER, Timeout, basic, fresh_network_namespace,  # noqa: E402
                      http_get, launch_daemon, machine_line, memory_kib, need_root, prepare, stop, web_config)

MIB = 1 << 20
PIECE = 64 * 1024


def worst_request(shape, authorization):
    """A request whose head is just under 1 MiB."""
    head = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n"
    if authorization:
        head += f"Authorization: {authorization}\r\n".encode()
    tail = b"Connection: close\r\n\r\n"
    room = MIB - len(head) - len(tail) - 64
    if shape == "tiny-fields":
        body = b"a:b\r\n" * (room // 5)
    else:
        body = b"X-Big: " + b"a" * (room - 9) + b"\r\n"
    return head + body + tail


def start_daemon(binary, label, workdir, mode, address_space_mib=0):
    # A build that does not bound its requests could take the shared machine's memory.
    prefix = ["prlimit", f"--as={address_space_mib << 20}", "--"] if address_space_mib else []
    return launch_daemon(binary, DAEMON_PORT, workdir, label, prefix=prefix,
                         web=web_config(users=[USER]) if mode == "basic-auth" else None)


def scrape(authorization):
    """(status or None, seconds) of one GET /metrics on a new connection."""
    t0 = time.perf_counter()
    try:
        headers = [f"Authorization: {authorization}"] if authorization else []
        status = http_get(DAEMON_PORT, "/metrics", timeout=5, headers=headers)["status"]
    except (OSError, EOFError, RuntimeError):
        status = None
    return status, time.perf_counter() - t0


class Scraper(threading.Thread):
    def __init__(self, authorization):
        super().__init__(daemon=True)
        self.authorization, self.done, self.results = authorization, threading.Event(), []

    def run(self):
        while not self.done.is_set():
            began = time.monotonic()
            self.results.append(scrape(self.authorization))
            self.done.wait(max(0.0, 1.0 - (time.monotonic() - began)))


def status_of(data):
    if not data.startswith(b"HTTP/1."):
        return "none"
    return data.split(b" ", 2)[1].decode()


def flood(connections, mode, shape, pause, seconds):
    """Sends the worst-shape requests; returns a Counter of how they were answered."""
    clients, pieces, replies = [], [], {}
    for i in range(connections):
        authorization = basic(USER, f"wrong-{i}") if mode == "basic-auth" else None
        request = worst_request(shape, authorization)
        pieces.append([request[k:k + PIECE] for k in range(0, len(request), PIECE)])
        sock = socket.create_connection(("127.0.0.1", DAEMON_PORT), timeout=10)
        clients.append(sock)
    sent = [0] * connections
    received = [b""] * connections
    deadline = time.monotonic() + seconds
    while len(replies) < connections and time.monotonic() < deadline:
        for i, sock in enumerate(clients):
            if i in replies:
                continue
            readable, _, _ = select.select([sock], [], [], 0)
            if readable:
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    chunk = b""
                received[i] += chunk
                if not chunk:
                    replies[i] = status_of(received[i])
                continue
            if sent[i] < len(pieces[i]):
                try:
                    sock.sendall(pieces[i][sent[i]])
                    sent[i] += 1
                except OSError:
                    replies[i] = status_of(received[i])
        time.sleep(pause)
    for i, sock in enumerate(clients):
        if i not in replies:
            replies[i] = status_of(received[i]) if received[i] else "open"
        sock.close()
    return collections.Counter(replies.values())


def run_one(binary, label, workdir, mode, shape, args):
    proc = start_daemon(binary, label, workdir, mode, args.baseline_address_space_mib if label == "baseline" else 0)
    authorization = basic(USER, PASSWORD) if mode == "basic-auth" else None
    try:
        scrape(authorization)  # the scraper's credentials checked (and cached) before the flood
        idle = memory_kib(proc.pid)["VmRSS"]
        scraper = Scraper(authorization)
        scraper.start()
        answered = flood(args.connections, mode, shape, args.pause, args.flood_seconds)
        time.sleep(1)
        scraper.done.set()
        scraper.join(10)
        peak = memory_kib(proc.pid)["VmHWM"]
        alive = proc.poll() is None
    finally:
        stop(proc)
    times = [t for _, t in scraper.results]
    late = sum(1 for status, t in scraper.results if status != 200 or t > 1.0)
    return {"daemon": label, "mode": mode, "shape": shape, "idle_rss_kib": idle, "vm_hwm_kib": peak,
            "scrapes": len(times), "scrapes_late_or_failed": late,
            "slowest_scrape_ms": max(times) * 1e3 if times else None, "replies": dict(answered),
            "survived": alive}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--compare-daemon", help="a second conn_tally binary, run side by side")
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--pause", type=float, default=0.05, help="seconds between rounds of pieces")
    parser.add_argument("--flood-seconds", type=float, default=60, help="longest wait for every reply")
    parser.add_argument("--modes", default="plain,basic-auth")
    parser.add_argument("--shapes", default="tiny-fields,one-field")
    parser.add_argument("--baseline-address-space-mib", type=int, default=4096,
                        help="address-space limit of the compared build (0: none)")
    parser.add_argument("--json")
    parser.add_argument("--time-limit", type=int, default=1800)
    args = parser.parse_args()
    need_root("request_memory")
    daemons = {"this build": os.path.abspath(os.path.join(args.build, "conn_tally"))}
    if args.compare_daemon:
        daemons["baseline"] = os.path.abspath(args.compare_daemon)
    workdir = prepare("request_memory", args.time_limit, "request-memory-")
    fresh_network_namespace()
    results = []
    try:
        for mode in args.modes.split(","):
            for shape in args.shapes.split(","):
                for label, binary in daemons.items():
                    results.append(run_one(binary, label, workdir, mode, shape, args))
                    results[-1]["daemon"] = label
    except Timeout as e:
        print(f"stopped: {e}", file=sys.stderr)
    print(f"Machine: {machine_line()}; {args.connections} connections, pieces of {PIECE // 1024} KiB, "
          f"pause {args.pause}s\n")
    print("| mode | shape | daemon | VmHWM MiB | idle RSS MiB | scrapes | late or failed | slowest scrape ms "
          "| flood replies | alive |")
    print("|---|---|---|---:|---:|---:|---:|---:|---|---|")
    for r in results:
        replies = ", ".join(f"{k}: {v}" for k, v in sorted(r["replies"].items()))
        slowest = f"{r['slowest_scrape_ms']:.0f}" if r["slowest_scrape_ms"] is not None else "-"
        print(f"| {r['mode']} | {r['shape']} | {r['daemon']} | {r['vm_hwm_kib'] / 1024:.1f} "
              f"| {r['idle_rss_kib'] / 1024:.1f} | {r['scrapes']} | {r['scrapes_late_or_failed']} | {slowest} "
              f"| {replies} | {'yes' if r['survived'] else 'no'} |")
    print(f"\nDaemon logs: {workdir}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
