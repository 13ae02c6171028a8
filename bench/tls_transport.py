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

--only-memory measures instead, for TLS 1.3 and then TLS 1.2, the resident set growth per
idle connection of a fresh TLS daemon of each binary (port 9673, one at a time, their order
alternating), --memory-rounds times, and prints the medians.

Markdown tables on standard output; --json writes every measurement.
"""

import os
import ssl
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (build_tools, connect, end_run, gzip_scrapes, idle_memory, memory_kib,  # noqa: E402
                      need_root, print_idle_memory, require_built, start_daemon, stop, tls_client_context, tls_run,
                      tls_run_options, web_config)

DAEMONS = {  # label: (build, TLS, port)
    "build plain": ("build", False, 9669),
    "build tls": ("build", True, 9670),
    "baseline plain": ("baseline", False, 9671),
    "baseline tls": ("baseline", True, 9672),
}
MEMORY_PORT = 9673  # --only-memory's fresh daemons, one at a time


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


def idle_tls_memory(binary, port, workdir, label, count, version):
    """Resident set growth (KiB) per TLS connection of `version` held idle after its
    handshake, `count` of them, in a fresh daemon of `binary` (in one that had held
    connections before, the allocator would hand their freed memory out again)."""
    context = tls_client_context()
    context.minimum_version = context.maximum_version = version
    proc, _ = start_daemon(binary, port, workdir, label, web=web_config(tls=True))
    try:
        context.wrap_socket(connect(port)).close()  # the first handshake's one-time costs are not counted
        before = memory_kib(proc.pid)["VmRSS"]
        held = [context.wrap_socket(connect(port)) for _ in range(count)]
        time.sleep(1)
        after = memory_kib(proc.pid)["VmRSS"]
        for s in held:
            s.close()
    finally:
        stop(proc)
    return (after - before) / count


def memory_rounds(binaries, workdir, count, rounds):
    """idle_tls_memory for TLS 1.3 and 1.2 and each binary (label → path), `rounds` times,
    the binaries' order alternating; label → version → KiB per connection, one per round."""
    runs = {v: {label: [] for label in binaries} for v in ("1.3", "1.2")}
    for i in range(rounds):
        order = list(binaries.items())[::1 if i % 2 == 0 else -1]
        for v, version in (("1.3", ssl.TLSVersion.TLSv1_3), ("1.2", ssl.TLSVersion.TLSv1_2)):
            for label, binary in order:
                runs[v][label].append(idle_tls_memory(binary, MEMORY_PORT, workdir, f"{label} tls{v} {i}", count,
                                                      version))
    return runs


def main():
    p = tls_run_options(__doc__)
    p.add_argument("--baseline", required=True, help="the conn_tally binary to compare with")
    p.add_argument("--handshakes", type=int, default=41)
    p.add_argument("--only-memory", action="store_true",
                   help="only the resident memory per idle TLS 1.3 and TLS 1.2 connection, --memory-rounds times")
    p.add_argument("--memory-rounds", type=int, default=5)
    args = p.parse_args()
    need_root("tls_transport")
    binaries = {"build": os.path.abspath(os.path.join(args.build, "conn_tally")),
                "baseline": os.path.abspath(args.baseline)}
    holder_binary = build_tools(args.build, ["hold_connections"])["hold_connections"]
    require_built("tls_transport", [*binaries.values(), holder_binary])

    def measure(results, daemons, workdir, running):
        if args.only_memory:
            results["tls_memory"] = memory_rounds(binaries, workdir, args.idle_connections, args.memory_rounds)
            return
        results["memory"] = idle_memory(daemons, args.idle_connections)
        results["scrape"] = gzip_scrapes(daemons, args.repetitions)
        results["first_byte"] = first_bytes(daemons, args.handshakes)

    results, workdir = tls_run("tls_transport", args, f"9669-{MEMORY_PORT}", holder_binary, {
        label: (binaries[which], port, tls, False) for label, (which, tls, port) in DAEMONS.items()
        if not args.only_memory}, measure)
    if "tls_memory" in results:
        m = results["tls_memory"]
        print(f"### Resident memory per idle TLS connection, {args.idle_connections} held after their handshake: "
              f"KiB, median of {args.memory_rounds} (each round's figures in brackets)\n")
        print("| version | build | baseline | build / baseline |\n|---|---|---|---|")
        for v, runs in m.items():
            build, base = statistics.median(runs["build"]), statistics.median(runs["baseline"])
            shown = {label: ", ".join(f"{x:.1f}" for x in runs[label]) for label in runs}
            print(f"| TLS {v} | {build:.2f} ({shown['build']}) | {base:.2f} ({shown['baseline']}) | "
                  f"{build / base:.3f} |")
    if "memory" in results:
        print_idle_memory(results["memory"], args.idle_connections, first=True)
    if "scrape" in results:
        s = results["scrape"]
        print(f"\n### Scrape on a kept-alive connection (GET /metrics, gzip): ms, median of {args.repetitions}\n")
        print("| build | plain | TLS | TLS / plain | fastest plain | fastest TLS | TLS / plain, fastest |\n"
              "|---|---|---|---|---|---|---|")
        for which in ("build", "baseline"):
            plain, tls = (s[f"{which} {kind}"]["wall_ms"] for kind in ("plain", "tls"))
            fast_plain, fast_tls = min(plain), min(tls)
            plain, tls = statistics.median(plain), statistics.median(tls)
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
            t12, t13 = statistics.median(runs["1.2"]), statistics.median(runs["1.3"])
            print(f"| {which} | {t12:.2f} | {t13:.2f} | {t13 / t12:.2f} | {len(runs['failed'])} |")
    end_run(results, args.json, workdir)


if __name__ == "__main__":
    main()
