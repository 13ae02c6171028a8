#!/usr/bin/python3
"""Soak: the daemon under continuous scrapes for a long while (ten minutes by default),
over a socket table of about 10,000 ESTABLISHED rows that a client keeps changing, with
the connection monitor at debug level and a log small enough to rotate every few seconds.

    sudo /usr/bin/python3 bench/soak.py --binary build/conn_tally [--minutes 10]

Runs as root in a private mount namespace and a fresh network namespace of its own (both
vanish with it). Checks, each reported as PASS or FAIL, exit status 1 on any FAIL:
  - every reply is 200 (scrapes of /metrics, alternately gzip, and /healthz);
  - the daemon is running throughout and exits 0 on SIGTERM at the end;
  - its RSS is flat: the last third of the samples stays within --rss-slack KiB of the
    middle third (the first third is warm-up);
  - its open descriptors come back to where they were once the load is gone;
  - the log has rotated, and its backups are exactly .1 to .4.
Prints the RSS series (one sample every --sample seconds) and a JSON summary line.
"""

import argparse
import json
import os
import random
import shutil
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchlib import (DAEMON_PORT, METRIC, fresh_network_namespace, http_get, launch_daemon,  # noqa: E402
                      memory_kib, need_root, prepare, stop)

RESET = struct.pack("ii", 1, 0)  # SO_LINGER 0: closed sockets are reset and leave no TIME_WAIT row
SERVER_PORTS = range(20000, 20010)


class Churn:
    """Holds `pairs` loopback connections (both ends here, so 2 x pairs ESTABLISHED rows)
    and keeps replacing random ones at `rate` per second."""

    def __init__(self, pairs: int, rate: float):
        self.pairs, self.rate = pairs, rate
        self.listeners = []
        for port in SERVER_PORTS:
            lst = socket.socket()
            lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            lst.bind(("127.0.0.1", port))
            lst.listen(4096)
            self.listeners.append(lst)
        self.held = []
        self.replaced = 0
        self.errors = []
        self.stopping = threading.Event()

    def _open(self, i: int):
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        client.settimeout(10)
        lst = self.listeners[i % len(self.listeners)]
        client.connect(lst.getsockname())
        server, _ = lst.accept()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        return client, server

    def fill(self):
        while len(self.held) < self.pairs:
            self.held.append(self._open(len(self.held)))

    def run(self):
        interval = 1.0 / self.rate if self.rate > 0 else 1.0
        next_at = time.monotonic()
        while not self.stopping.is_set():
            if self.rate > 0:
                i = random.randrange(len(self.held))
                for s in self.held[i]:
                    s.close()
                try:
                    self.held[i] = self._open(i)
                    self.replaced += 1
                except OSError as exc:
                    self.errors.append(repr(exc))
                    if len(self.errors) > 100:
                        return
            next_at += interval
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            elif delay < -1:
                next_at = time.monotonic()  # behind by more than a second: do not catch up in a burst

    def close(self):
        for pair in self.held:
            for s in pair:
                s.close()
        for lst in self.listeners:
            lst.close()


class Scraper:
    """Scrapes without pause, each on a new connection; counts replies and keeps the first
    few failures."""

    def __init__(self, index: int, stopping: threading.Event):
        self.index, self.stopping = index, stopping
        self.replies = 0
        self.failures = []
        self.failures_total = 0
        self.slowest_ms = 0.0

    def run(self):
        n = 0
        while not self.stopping.is_set():
            path = "/healthz" if n % 10 == 9 else "/metrics"
            n += 1
            try:
                r = http_get(DAEMON_PORT, path, gzip=n % 2 == 0, timeout=30)
            except Exception as exc:  # reported at the end
                if not self.stopping.is_set():
                    self._fail(f"{path}: {exc!r}")
                continue
            self.replies += 1
            self.slowest_ms = max(self.slowest_ms, r["wall_ms"])
            if r["status"] != 200:
                self._fail(f"{path}: status {r['status']}: {r['body'][:200]!r}")
            elif path == "/metrics" and METRIC not in r["body"]:
                self._fail(f"{path}: no sample in {r['body'][:200]!r}")

    def _fail(self, what):
        if len(self.failures) < 20:
            self.failures.append(f"{time.strftime('%H:%M:%S')} {what}")
        self.failures_total += 1


def inode(path):
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default="build/conn_tally", help="the daemon to soak")
    ap.add_argument("--minutes", type=float, default=10.0, help="how long to run (default 10)")
    ap.add_argument("--rows", type=int, default=10_000, help="ESTABLISHED rows held (two per connection)")
    ap.add_argument("--churn", type=float, default=200.0, help="connections replaced per second")
    ap.add_argument("--scrapers", type=int, default=3, help="clients scraping without pause")
    ap.add_argument("--max-size", default="5MB", help="the log's max_size (small: it rotates every few seconds)")
    ap.add_argument("--sample", type=float, default=10.0, help="seconds between RSS samples")
    ap.add_argument("--rss-slack", type=int, default=4096, help="KiB the RSS may grow from the middle third on")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (log files)")
    args = ap.parse_args()
    need_root("soak")
    binary = os.path.abspath(args.binary)

    # The time limit only stops a run that hangs: the run itself lasts --minutes.
    workdir = prepare("soak", int(args.minutes * 60) + 600, "conn-tally-soak-")
    fresh_network_namespace()
    log_dir = os.path.join(workdir, "log")
    os.mkdir(log_dir)
    log_path = os.path.join(log_dir, "conn-tally.log")

    churn = Churn(args.rows // 2, args.churn)
    t0 = time.monotonic()
    churn.fill()
    print(f"soak: {args.rows} rows held ({time.monotonic() - t0:.1f}s to open), churn {args.churn:g}/s, "
          f"{args.scrapers} scrapers, log max_size {args.max_size}, {args.minutes:g} min; work dir {workdir}",
          flush=True)

    daemon = launch_daemon(binary, DAEMON_PORT, workdir, "daemon", stderr_apart=True,
                           config=f"log:\n  level: debug\n  log_path: {log_path}\n  max_size: {args.max_size}\n")
    checks = {}
    series = []
    try:
        time.sleep(1)
        base_fds = open_fds(daemon.pid)
        stopping = threading.Event()
        churn.stopping = stopping
        scrapers = [Scraper(i, stopping) for i in range(args.scrapers)]
        threads = [threading.Thread(target=churn.run, daemon=True)]
        threads += [threading.Thread(target=s.run, daemon=True) for s in scrapers]
        for t in threads:
            t.start()

        begun = time.monotonic()
        end = begun + args.minutes * 60
        alive = True
        while time.monotonic() < end:
            time.sleep(min(args.sample, max(0.0, end - time.monotonic())))
            if daemon.poll() is not None:
                alive = False
                break
            mem = memory_kib(daemon.pid)
            sample = {"t_s": round(time.monotonic() - begun), "rss_kib": mem["VmRSS"], "hwm_kib": mem["VmHWM"],
                      "fds": open_fds(daemon.pid), "replies": sum(s.replies for s in scrapers),
                      "replaced": churn.replaced, "log_files": sorted(os.listdir(log_dir)),
                      "newest_backup": inode(log_path + ".1")}
            series.append(sample)
            print(f"  t={sample['t_s']:5d}s rss={sample['rss_kib']:7d} KiB hwm={sample['hwm_kib']:7d} KiB "
                  f"fds={sample['fds']:5d} replies={sample['replies']:7d} replaced={sample['replaced']:7d} "
                  f"logs={len(sample['log_files'])}", flush=True)
        stopping.set()
        for t in threads:
            t.join(60)

        failures = [f for s in scrapers for f in s.failures]
        failures_total = sum(s.failures_total for s in scrapers)
        replies = sum(s.replies for s in scrapers)
        checks["no error reply"] = (failures_total == 0 and replies > 0,
                                    f"{replies} replies, {failures_total} failures {failures[:5]}")
        checks["churn kept up"] = (not churn.errors, f"{churn.replaced} connections replaced {churn.errors[:3]}")
        checks["no crash"] = (alive and daemon.poll() is None, f"status {daemon.poll()}")

        rss = [s["rss_kib"] for s in series]
        if len(rss) >= 3:
            third = len(rss) // 3
            middle, last = rss[third:2 * third], rss[2 * third:]
            grown = max(last) - max(middle)
            checks["RSS flat"] = (grown <= args.rss_slack,
                                  f"first {rss[0]} KiB, max of middle third {max(middle)}, max of last third "
                                  f"{max(last)} (+{grown} KiB, slack {args.rss_slack}), end {rss[-1]}")
        else:
            checks["RSS flat"] = (False, f"too few samples ({len(rss)}) for a verdict: run longer")

        churn.close()
        settled = base_fds
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and daemon.poll() is None:
            settled = open_fds(daemon.pid)
            if settled <= base_fds:
                break
            time.sleep(0.2)
        checks["descriptors released"] = (settled <= base_fds, f"{base_fds} at start, {settled} after the load")

        names = sorted(os.listdir(log_dir))
        base = os.path.basename(log_path)
        expected = [base] + [f"{base}.{i}" for i in range(1, 5)]
        # A rotation renames the base file to .1, so .1 is a new file after each one.
        rotations = sum(1 for a, b in zip(series, series[1:]) if a["newest_backup"] != b["newest_backup"])
        checks["backups .1 to .4"] = (names == expected and rotations > 0,
                                      f"{names}; rotated between {rotations} of {max(0, len(series) - 1)} "
                                      "pairs of samples")
        stderr_text = open(os.path.join(workdir, "daemon.err"), "rb").read().decode("utf-8", "replace")
        write_failures = stderr_text.count("Failed to write to log")
        checks["no log write failure"] = (write_failures == 0, f"{write_failures} on stderr")

        t_stop = time.monotonic()
        stop(daemon, timeout=10)
        took = time.monotonic() - t_stop
        checks["SIGTERM exits 0"] = (daemon.returncode == 0, f"status {daemon.returncode} after {took:.2f}s")
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait(10)

    print("RSS series (KiB): " + " ".join(str(s["rss_kib"]) for s in series))
    ok = True
    for name, (passed, detail) in checks.items():
        ok &= passed
        print(f"{'PASS' if passed else 'FAIL'}  {name}: {detail}")
    print(json.dumps({"minutes": args.minutes, "rows": args.rows, "churn_per_s": args.churn,
                      "scrapers": args.scrapers, "max_size": args.max_size,
                      "checks": {k: v[0] for k, v in checks.items()},
                      "series": [{k: v for k, v in s.items() if k not in ("log_files", "newest_backup")}
                                 for s in series]}))
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        print(f"work directory kept: {workdir}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
