#!/usr/bin/python3
"""Whole-daemon benchmark: the web layer under a flood of wrong passwords.

Run as root from the repository (see bench/README.md, "Wrong passwords in a flood"):

    /usr/bin/python3 bench/web_flood.py --build build

In a fresh network namespace (and a private mount namespace) with --connections loopback
connections held open (hold_connections), two daemons run side by side, as in
tls_vs_plain.py: "plain" (no web configuration file, port 9669) and "tls+auth"
(tls_server_config and one user with a bcrypt hash of cost 10, port 9671). Measured:

  1. the flood: --flooders TLS connections to tls+auth, each sending request after request
     with a wrong password (a new one each time, so none is answered from a cache), for
     --duration seconds; meanwhile a scraper asks GET /metrics once a second with the right
     password on a connection kept alive (its password was checked once before the flood),
     and the web configuration file is rewritten twice (a user added, then another).
     Reported: every scrape's time (target: each within 1 s), what the flood got (401, 503),
     and the daemon's resident memory, sampled four times a second, and its peak (target:
     within 64 MiB);
  2. memory per idle connection: resident set growth of each daemon while
     --idle-connections connections are held open idle (TLS ones after their handshake);
  3. the kept-alive scrape, tls+auth / plain, median of --repetitions interleaved.

Everything is bounded by --time-limit; processes started here die with it. Markdown
tables on standard output; --json writes every measurement.
"""

import argparse
import base64
import json
import multiprocessing
import os
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (Reader, Timeout, arm_time_limit, machine_line, memory_kib, private_mounts,  # noqa: E402
                      raise_open_file_limit, read_reply, request_bytes, start_holder, stop, stop_holder,
                      fresh_network_namespace)
from tls_vs_plain import (AUTHORIZATION, HASH, PORTS, USER, Client, idle_memory, make_certificate,  # noqa: E402
                          scrapes, start_daemon)

LABELS = ("plain", "tls+auth")
FLOOD_PROCESSES = 3


def flooder(n, stop_event, counts, lock):
    """Wrong passwords on one TLS connection until told to stop; reconnects when closed."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    i = 0
    while not stop_event.is_set():
        try:
            sock = context.wrap_socket(socket.create_connection(("127.0.0.1", PORTS["tls+auth"]), timeout=30))
        except OSError:
            with lock:
                counts["connect errors"] += 1
            time.sleep(0.1)
            continue
        reader = Reader(sock)
        try:
            while not stop_event.is_set():
                i += 1
                wrong = base64.b64encode(f"{USER}:wrong-{n}-{i}".encode()).decode()
                request = request_bytes("/metrics", close=False)[:-2] + f"Authorization: Basic {wrong}\r\n\r\n".encode()
                sock.sendall(request)
                status, _, _ = read_reply(reader)
                with lock:
                    counts[str(status)] = counts.get(str(status), 0) + 1
        except (OSError, RuntimeError, Timeout):
            pass
        finally:
            sock.close()


def flood_process(first, count, stop_event, results):
    """`count` flooders on threads of one process; their counts go to `results`. They stand
    for clients on other machines: at the lowest priority, their own CPU competes as little
    as this machine allows with the daemon's."""
    os.nice(19)
    lock, counts = threading.Lock(), {"connect errors": 0}
    threads = [threading.Thread(target=flooder, args=(n, stop_event, counts, lock), daemon=True)
               for n in range(first, first + count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put(counts)


def flood(daemon, web_file, flooders, duration):
    proc = daemon[0]
    scraper = Client(PORTS["tls+auth"], True, AUTHORIZATION)
    scraper.get("/metrics")  # the right password checked once, before the flood
    # The flooders run in processes of their own, so that the scraper's timing does not
    # include waiting for the interpreter lock behind them.
    stop_event, results = multiprocessing.Event(), multiprocessing.Queue()
    per_process = (flooders + FLOOD_PROCESSES - 1) // FLOOD_PROCESSES
    threads = [multiprocessing.Process(target=flood_process,
                                       args=(i, min(per_process, flooders - i), stop_event, results), daemon=True)
               for i in range(0, flooders, per_process)]
    rss, scrape_ms, changes = [], [], []
    samples_stop = threading.Event()

    def sample():
        while not samples_stop.is_set():
            rss.append(memory_kib(proc.pid)["VmRSS"])
            samples_stop.wait(0.25)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    for t in threads:
        t.start()
    began = time.monotonic()
    try:
        for second in range(duration):
            time.sleep(max(0.0, began + second + 1 - time.monotonic()))
            if second in (duration // 3, 2 * duration // 3):
                with open(web_file, "a") as f:  # a user added (rewritten in place)
                    f.write(f"  added{second}: {HASH}\n")
                changes.append(second)
            try:
                scrape_ms.append(scraper.get("/metrics"))
            except (OSError, RuntimeError) as e:
                scrape_ms.append(float("inf"))
                print(f"web_flood: scrape failed: {e}", file=sys.stderr)
    finally:
        stop_event.set()
        counts = {}
        for _ in threads:
            for key, value in results.get(timeout=60).items():
                counts[key] = counts.get(key, 0) + value
        for t in threads:
            t.join(30)
        samples_stop.set()
        sampler.join(5)
        scraper.close()
    return {"scrape_ms": scrape_ms, "flood": counts, "rss_kib": rss, "vmhwm_kib": memory_kib(proc.pid)["VmHWM"],
            "changes_at_s": changes}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--flooders", type=int, default=150)
    p.add_argument("--duration", type=int, default=30)
    p.add_argument("--idle-connections", type=int, default=1000)
    p.add_argument("--repetitions", type=int, default=41)
    p.add_argument("--time-limit", type=int, default=900)
    p.add_argument("--json")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("web_flood: needs root (namespaces)")
    if shutil.which("openssl") is None:
        sys.exit("web_flood: openssl is not installed")
    binary = os.path.abspath(os.path.join(args.build, "conn_tally"))
    holder_binary = os.path.abspath(os.path.join(args.build, "bench", "hold_connections"))
    arm_time_limit(args.time_limit, "web_flood")
    raise_open_file_limit()
    workdir = tempfile.mkdtemp(prefix="web_flood.")
    private_mounts("/etc/vexa-exporter")
    fresh_network_namespace(f"{PORTS['plain']}-{PORTS['tls+auth']}")
    make_certificate(workdir)
    results = {"machine": machine_line(), "connections": args.connections}
    holder = start_holder(holder_binary, args.connections, 100, 100) if args.connections else None
    daemons = {}
    try:
        for label in LABELS:
            daemons[label] = start_daemon(binary, label, workdir)
        results["flood"] = flood(daemons["tls+auth"], os.path.join(workdir, "tls+auth-web.yml"), args.flooders,
                                 args.duration)
        time.sleep(2)
        results["memory"] = idle_memory(daemons, args.idle_connections)
        results["scrape"] = scrapes(daemons, args.repetitions)
    except Timeout as e:
        print(f"web_flood: {e}", file=sys.stderr)
    finally:
        for proc, _ in daemons.values():
            stop(proc)
        if holder:
            stop_holder(holder)

    print(f"{results['machine']}; {args.connections} connections held (2x rows)\n")
    if "flood" in results:
        f = results["flood"]
        ms = f["scrape_ms"]
        print(f"### {args.flooders} connections sending wrong passwords for {args.duration} s, the file rewritten at "
              f"{f['changes_at_s']} s\n")
        print("| scrapes | slowest ms | median ms | within 1 s | flood replies | RSS max KiB | VmHWM KiB |")
        print("|---|---|---|---|---|---|---|")
        replies = ", ".join(f"{k}: {v}" for k, v in sorted(f["flood"].items()))
        print(f"| {len(ms)} | {max(ms):.1f} | {statistics.median(ms):.1f} | {sum(m <= 1000 for m in ms)}/{len(ms)} | "
              f"{replies} | {max(f['rss_kib'])} | {f['vmhwm_kib']} |")
    if "memory" in results:
        print(f"\n### Resident memory with {args.idle_connections} idle connections held (KiB)\n")
        print("| daemon | before | with them | per connection |\n|---|---|---|---|")
        for label, m in results["memory"].items():
            print(f"| {label} | {m['before_kib']} | {m['after_kib']} | {m['per_connection_kib']:.1f} |")
    if "scrape" in results:
        s = results["scrape"]
        w = {label: statistics.median(s[label]["wall_ms"]) for label in LABELS}
        print(f"\n### Kept-alive scrape, ms, median of {args.repetitions}, interleaved\n")
        print("| plain | tls+auth | tls+auth / plain |\n|---|---|---|")
        print(f"| {w['plain']:.2f} | {w['tls+auth']:.2f} | {w['tls+auth'] / w['plain']:.2f} |")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    print(f"\nlogs: {workdir}")


if __name__ == "__main__":
    main()
