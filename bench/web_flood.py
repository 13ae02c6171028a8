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
  2. slow readers: the same flood and scraper, and besides them --slow-readers TLS
     connections to tls+auth, each sending --pipelined GET /healthz at once (as much of
     them as the sockets take) and never reading a byte; a connection the daemon closes
     (its stalled reply past the 10 s limit) is opened again, at most once a second each.
     Reported as for the flood (targets: every scrape within 1 s, VmHWM within 64 MiB),
     with how many connections were opened and how many the daemon closed;
  3. memory per idle connection: resident set growth of each daemon while
     --idle-connections connections are held open idle (TLS ones after their handshake);
  4. the kept-alive scrape, tls+auth / plain, median of --repetitions interleaved.

With --baseline <conn_tally> (another build), a third daemon of that binary, tls+auth on
port 9672, runs the slow-reader case too, right after this build's, in the same run.

Everything is bounded by --time-limit; processes started here die with it. Markdown
tables on standard output; --json writes every measurement.
"""

import multiprocessing
import os
import select
import shutil
import socket
import ssl
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (AUTHORIZATION, HASH, USER, KeptAlive, Reader, Timeout, basic, build_tools,  # noqa: E402
                      end_run, gzip_scrapes, idle_memory, memory_kib, need_root, print_idle_memory, read_reply,
                      request_bytes, require_built, tls_client_context, tls_run, tls_run_options)

PORTS = {"plain": 9669, "tls+auth": 9671}
FLOOD_PROCESSES = 3
READER_PROCESSES = 8


def flooder(n, stop_event, counts, lock):
    """Wrong passwords on one TLS connection until told to stop; reconnects when closed."""
    context = tls_client_context()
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
                wrong = basic(USER, f"wrong-{n}-{i}")
                sock.sendall(request_bytes("/metrics", close=False, headers=[f"Authorization: {wrong}"]))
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


def slow_readers(port, count, pipelined, stop_event, ready, results):
    """`count` TLS connections that pipeline `pipelined` GET /healthz and never read, kept
    open until told to stop: one the daemon closes is opened again a second later. Says
    `ready` once all are open, then keeps them at the lowest priority."""
    context = tls_client_context()
    pipeline = request_bytes("/healthz", close=False) * pipelined
    counts = {"opened": 0, "closed by the daemon": 0, "connect errors": 0}
    socks, reopen_at = {}, {}  # slot -> socket; slot -> when to open it again

    def open_slot(slot):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s = context.wrap_socket(s)
        except OSError:
            counts["connect errors"] += 1
            reopen_at[slot] = time.monotonic() + 1
            return
        s.setblocking(False)
        sent = 0
        while sent < len(pipeline):
            try:
                sent += s.send(pipeline[sent:sent + 16384])
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                break
            except OSError:
                break
        socks[slot] = s
        counts["opened"] += 1

    for slot in range(count):
        if stop_event.is_set():
            break
        open_slot(slot)
    ready.put(len(socks))
    os.nice(19)
    while not stop_event.wait(0.5):
        poller = select.poll()
        by_fd = {}
        for slot, s in socks.items():
            poller.register(s.fileno(), select.POLLRDHUP)
            by_fd[s.fileno()] = slot
        for fd, events in poller.poll(0):
            if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                slot = by_fd[fd]
                socks.pop(slot).close()
                counts["closed by the daemon"] += 1
                reopen_at[slot] = time.monotonic() + 1
        now = time.monotonic()
        for slot in [slot for slot, when in reopen_at.items() if when <= now]:
            del reopen_at[slot]
            open_slot(slot)
    for s in socks.values():
        s.close()
    results.put(counts)


def flood(daemon, web_file, flooders, duration, readers=0, pipelined=0):
    proc = daemon.proc
    scraper = KeptAlive(daemon.port, tls=True, authorization=AUTHORIZATION)
    scraper.get("/metrics", gzip=True)  # the right password checked once, before the flood
    # The flooders run in processes of their own, so that the scraper's timing does not
    # include waiting for the interpreter lock behind them.
    stop_event, results = multiprocessing.Event(), multiprocessing.Queue()
    per_process = (flooders + FLOOD_PROCESSES - 1) // FLOOD_PROCESSES
    threads = [multiprocessing.Process(target=flood_process,
                                       args=(i, min(per_process, flooders - i), stop_event, results), daemon=True)
               for i in range(0, flooders, per_process)]
    rss, scrape_ms, changes = [], [], []
    held = 0
    if readers:
        # Opened before the clock starts, by a few processes at once; they stand for clients
        # on other hosts too.
        ready = multiprocessing.Queue()
        share = (readers + READER_PROCESSES - 1) // READER_PROCESSES
        openers = [multiprocessing.Process(target=slow_readers, args=(daemon.port, min(share, readers - i), pipelined,
                                                                      stop_event, ready, results), daemon=True)
                   for i in range(0, readers, share)]
        for t in openers:
            t.start()
        held = sum(ready.get(timeout=300) for _ in openers)
        threads = openers + threads
    samples_stop = threading.Event()

    def sample():
        while not samples_stop.is_set():
            rss.append(memory_kib(proc.pid)["VmRSS"])
            samples_stop.wait(0.25)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    for t in threads:
        if not t.is_alive() and t.exitcode is None:
            t.start()
    began = time.monotonic()
    try:
        for second in range(duration):
            time.sleep(max(0.0, began + second + 1 - time.monotonic()))
            if not readers and second in (duration // 3, 2 * duration // 3):
                with open(web_file, "a") as f:  # a user added (rewritten in place)
                    f.write(f"  added{second}: {HASH}\n")
                changes.append(second)
            try:
                reply = scraper.get("/metrics", gzip=True)
                if reply["status"] != 200:
                    raise RuntimeError(f"status {reply['status']} for /metrics")
                scrape_ms.append(reply["wall_ms"])
            except (OSError, RuntimeError, EOFError) as e:
                scrape_ms.append(float("inf"))
                print(f"web_flood: scrape failed: {e}", file=sys.stderr)
    finally:
        stop_event.set()
        counts = {}
        for _ in threads:
            for key, value in results.get(timeout=120).items():
                counts[key] = counts.get(key, 0) + value
        for t in threads:
            t.join(30)
        samples_stop.set()
        sampler.join(5)
        scraper.close()
    return {"scrape_ms": scrape_ms, "flood": counts, "rss_kib": rss, "vmhwm_kib": memory_kib(proc.pid)["VmHWM"],
            "changes_at_s": changes, "readers_held_at_start": held}


def main():
    p = tls_run_options(__doc__)
    p.add_argument("--flooders", type=int, default=150)
    p.add_argument("--duration", type=int, default=30)
    p.add_argument("--slow-readers", type=int, default=1600)
    p.add_argument("--pipelined", type=int, default=4000)
    p.add_argument("--only-slow-readers", action="store_true",
                   help="run the slow-reader case alone (no flood alone, idle memory or kept-alive scrapes)")
    p.add_argument("--baseline", help="a conn_tally binary (another build) whose tls+auth daemon runs the slow-reader "
                                      "case too, right after this build's, in the same run")
    args = p.parse_args()
    if args.baseline:
        PORTS["baseline tls+auth"] = 9672
    need_root("web_flood")
    if shutil.which("openssl") is None:
        sys.exit("web_flood: openssl is not installed")
    tools = build_tools(args.build, ["conn_tally", "hold_connections"])
    binaries = {label: tools["conn_tally"] for label in PORTS}
    if args.baseline:
        binaries["baseline tls+auth"] = os.path.abspath(args.baseline)
    require_built("web_flood", [*tools.values(), *binaries.values()])

    def measure(results, daemons, workdir, running):
        if not args.only_slow_readers:
            results["flood"] = flood(daemons["tls+auth"], os.path.join(workdir, "tls+auth-web.yml"), args.flooders,
                                     args.duration)
            time.sleep(2)
        if args.slow_readers:
            for label in [label for label in PORTS if label.endswith("tls+auth")]:
                key = "slow_readers" if label == "tls+auth" else "slow_readers_baseline"
                results[key] = flood(daemons[label], os.path.join(workdir, f"{label.replace(' ', '-')}-web.yml"),
                                     args.flooders, args.duration, args.slow_readers, args.pipelined)
                time.sleep(2)
        if args.only_slow_readers:
            return
        results["memory"] = idle_memory(daemons, args.idle_connections)
        results["scrape"] = gzip_scrapes(daemons, args.repetitions)

    specs = {label: (binaries[label], port, label != "plain", label.endswith("tls+auth"))
             for label, port in PORTS.items()}
    results, workdir = tls_run("web_flood", args, f"{PORTS['plain']}-{max(PORTS.values())}", tools["hold_connections"],
                               specs, measure)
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
    if "slow_readers" in results:
        f = results["slow_readers"]
        print(f"\n### {f['readers_held_at_start']} connections pipelining {args.pipelined} GET /healthz and never "
              f"reading, beside {args.flooders} sending wrong passwords, for {args.duration} s\n")
        print("| daemon | scrapes | slowest ms | median ms | within 1 s | what the clients saw | RSS at start KiB | "
              "RSS max KiB | VmHWM KiB |")
        print("|---|---|---|---|---|---|---|---|---|")
        for key, which in (("slow_readers", "build"), ("slow_readers_baseline", "baseline")):
            if key not in results:
                continue
            f = results[key]
            ms = f["scrape_ms"]
            replies = ", ".join(f"{k}: {v}" for k, v in sorted(f["flood"].items()))
            print(f"| {which} | {len(ms)} | {max(ms):.1f} | {statistics.median(ms):.1f} | "
                  f"{sum(m <= 1000 for m in ms)}/{len(ms)} | {replies} | {f['rss_kib'][0]} | {max(f['rss_kib'])} | "
                  f"{f['vmhwm_kib']} |")
    if "memory" in results:
        print_idle_memory(results["memory"], args.idle_connections)
    if "scrape" in results:
        s = results["scrape"]
        w = {label: statistics.median(s[label]["wall_ms"]) for label in PORTS}
        print(f"\n### Kept-alive scrape, ms, median of {args.repetitions}, interleaved\n")
        print("| plain | tls+auth | tls+auth / plain |\n|---|---|---|")
        print(f"| {w['plain']:.2f} | {w['tls+auth']:.2f} | {w['tls+auth'] / w['plain']:.2f} |")
    end_run(results, args.json, workdir)


if __name__ == "__main__":
    main()
