#!/usr/bin/python3
"""Whole-daemon benchmark of the TLS transport: a build beside a baseline build.

Run as root from the repository, with a baseline binary built from another checkout:

    /usr/bin/python3 bench/tls_transport.py --build build --baseline /path/to/baseline/conn_tally

In a fresh network namespace (and a private mount namespace) with --connections loopback
connections held open (hold_connections), four daemons run side by side on loopback: the
build and the baseline, each plain and with tls_server_config. Measured, interleaved over
the daemons so that the shared machine's noise falls on all of them alike:

  1. memory: resident set growth while --idle-connections TLS connections are held open
     idle after their handshake, per connection (plain for comparison);
  2. scrape latency on a connection kept alive between scrapes (GET /metrics, gzip),
     --repetitions times: TLS / plain of each build;
  3. first byte of /healthz on a new connection (curl's time_starttransfer: connect,
     handshake, request, first byte of the reply); TLS 1.3 / TLS 1.2 of each build,
     --handshakes times.

Markdown tables on standard output; --json writes every measurement.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (Timeout, arm_time_limit, fresh_network_namespace, machine_line, memory_kib,  # noqa: E402
                      monitor_threads, private_mounts, raise_open_file_limit, start, start_holder, stop,
                      stop_holder, wait_port)
from tls_vs_plain import Client, make_certificate, median  # noqa: E402

DAEMONS = {  # label: (build, TLS, port)
    "build plain": ("build", False, 9669),
    "build tls": ("build", True, 9670),
    "baseline plain": ("baseline", False, 9671),
    "baseline tls": ("baseline", True, 9672),
}
REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def start_daemon(binary, label, tls, port, workdir):
    name = label.replace(" ", "-")
    config = os.path.join(workdir, f"{name}.yaml")
    with open(config, "w") as f:
        f.write(f"log:\n  level: info\n  log_path: {workdir}/{name}.log\n")
    args = [binary, f"--config={config}", f"--web.listen-address=127.0.0.1:{port}"]
    if tls:
        web = os.path.join(workdir, f"{name}-web.yml")
        with open(web, "w") as f:
            f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
        args.append(f"--web.config.file={web}")
    with open(os.path.join(workdir, f"{name}.out"), "wb") as log:
        proc = start(args, stdout=log, stderr=subprocess.STDOUT, cwd=workdir)
    wait_port(port, proc)
    time.sleep(1)
    return proc, monitor_threads(proc.pid)


def idle_memory(daemons, count):
    result = {}
    for label, (proc, _) in daemons.items():
        _, tls, port = DAEMONS[label]
        before = memory_kib(proc.pid)["VmRSS"]
        held = [Client(port, tls) for _ in range(count)]
        time.sleep(1)
        after = memory_kib(proc.pid)["VmRSS"]
        for c in held:
            c.close()
        result[label] = {"before_kib": before, "after_kib": after, "per_connection_kib": (after - before) / count}
        time.sleep(1)
    return result


def scrapes(daemons, repetitions):
    clients = {label: Client(DAEMONS[label][2], DAEMONS[label][1]) for label in daemons}
    for c in clients.values():
        c.get("/metrics")  # handshake and first read off the clock
    runs = {label: [] for label in daemons}
    order = list(daemons)
    for rep in range(repetitions):
        for label in order[rep % len(order):] + order[:rep % len(order)]:
            runs[label].append(clients[label].get("/metrics"))
    for c in clients.values():
        c.close()
    return runs


def first_byte_ms(port, version):
    """curl's time to the reply's first byte on a new connection (connect, handshake,
    request), as a probe or a one-request client sees it."""
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "--max-time", "10", f"--tlsv{version}",
                          "--tls-max", version, "-w", "%{http_code} %{time_starttransfer}",
                          f"https://127.0.0.1:{port}/healthz"], capture_output=True, text=True, timeout=20)
    status, _, seconds = out.stdout.partition(" ")
    if out.returncode != 0 or status != "200":
        raise OSError(f"curl exit {out.returncode}, status {status}")
    return float(seconds) * 1e3


def first_bytes(daemons, count):
    versions = {"1.3": "1.3", "1.2": "1.2"}
    runs = {label: {**{v: [] for v in versions}, "failed": []} for label in daemons if DAEMONS[label][1]}
    for _ in range(count):
        for label in runs:
            for v, version in versions.items():
                try:
                    runs[label][v].append(first_byte_ms(DAEMONS[label][2], version))
                except OSError as e:  # counted and shown: a failed connection is a finding too
                    runs[label]["failed"].append(f"TLS {v}: {e}")
    return runs


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--baseline", required=True, help="the conn_tally binary to compare with")
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--repetitions", type=int, default=41)
    p.add_argument("--handshakes", type=int, default=41)
    p.add_argument("--idle-connections", type=int, default=1000)
    p.add_argument("--time-limit", type=int, default=900)
    p.add_argument("--json")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("tls_transport: needs root (namespaces)")
    binaries = {"build": os.path.abspath(os.path.join(args.build, "conn_tally")),
                "baseline": os.path.abspath(args.baseline)}
    holder_binary = os.path.abspath(os.path.join(args.build, "bench", "hold_connections"))
    arm_time_limit(args.time_limit, "tls_transport")
    raise_open_file_limit()
    workdir = tempfile.mkdtemp(prefix="tls_transport.")
    private_mounts("/etc/vexa-exporter")
    fresh_network_namespace("9669-9672")
    make_certificate(workdir)
    results = {"machine": machine_line(), "connections": args.connections}
    holder = start_holder(holder_binary, args.connections, 100, 100) if args.connections else None
    daemons = {}
    try:
        for label, (which, tls, port) in DAEMONS.items():
            daemons[label] = start_daemon(binaries[which], label, tls, port, workdir)
        results["memory"] = idle_memory(daemons, args.idle_connections)
        results["scrape"] = scrapes(daemons, args.repetitions)
        results["first_byte"] = first_bytes(daemons, args.handshakes)
    except Timeout as e:
        print(f"tls_transport: {e}", file=sys.stderr)
    finally:
        for proc, _ in daemons.values():
            stop(proc)
        if holder:
            stop_holder(holder)

    print(f"{results['machine']}; {args.connections} connections held (2x rows)\n")
    if "memory" in results:
        print(f"### Resident memory with {args.idle_connections} idle connections held (KiB)\n")
        print("| daemon | before | with them | per connection |\n|---|---|---|---|")
        for label, m in results["memory"].items():
            print(f"| {label} | {m['before_kib']} | {m['after_kib']} | {m['per_connection_kib']:.1f} |")
    if "scrape" in results:
        s = results["scrape"]
        print(f"\n### Scrape on a kept-alive connection (GET /metrics, gzip): ms, median of {args.repetitions}\n")
        print("| build | plain | TLS | TLS / plain | fastest plain | fastest TLS | TLS / plain, fastest |\n"
              "|---|---|---|---|---|---|---|")
        for which in ("build", "baseline"):
            plain, tls = median(s[f"{which} plain"]), median(s[f"{which} tls"])
            fast_plain, fast_tls = min(s[f"{which} plain"]), min(s[f"{which} tls"])
            print(f"| {which} | {plain:.2f} | {tls:.2f} | {tls / plain:.2f} | {fast_plain:.2f} | {fast_tls:.2f} | "
                  f"{fast_tls / fast_plain:.2f} |")
    if "first_byte" in results:
        f = results["first_byte"]
        print(f"\n### First byte of /healthz on a new TLS connection: ms, median of {args.handshakes}\n")
        print("| build | TLS 1.2 | TLS 1.3 | 1.3 / 1.2 | failed connections |\n|---|---|---|---|---|")
        for which in ("build", "baseline"):
            runs = f[f"{which} tls"]
            if not runs["1.2"] or not runs["1.3"]:
                print(f"| {which} | - | - | - | {len(runs['failed'])}: {runs['failed'][0]} |")
                continue
            t12, t13 = median(runs["1.2"]), median(runs["1.3"])
            print(f"| {which} | {t12:.2f} | {t13:.2f} | {t13 / t12:.2f} | {len(runs['failed'])} |")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    print(f"\nlogs: {workdir}")


if __name__ == "__main__":
    main()
