#!/usr/bin/python3
"""Whole-daemon benchmark: what a web configuration file (TLS, basic authentication) costs.

Run as root from the repository (see bench/README.md, "TLS and basic authentication"):

    /usr/bin/python3 bench/tls_vs_plain.py --build build

In a fresh network namespace (and a private mount namespace) with --connections loopback
connections held open (hold_connections), three daemons run side by side on loopback:

  plain     no web configuration file, port 9669;
  tls       tls_server_config only, port 9670;
  tls+auth  tls_server_config and one basic_auth_users entry (bcrypt cost 10), port 9671;

and nginx (2 workers) serves the daemon's /healthz reply as a static file over TLS with
the same certificate, port 8443. Certificates are made by openssl in the temporary
directory. Measured:

  1. scrape latency on a connection kept alive between scrapes, as Prometheus scrapes:
     GET /metrics with Accept-Encoding gzip, interleaved over the three daemons,
     --repetitions times; wall at the client and CPU of the server process. The ratios
     tls / plain and tls+auth / plain are the figures the target (<= 1.1) is about;
  2. keep-alive throughput of /healthz with wrk (--wrk-connections, --duration seconds,
     --wrk-runs runs interleaved): tls+auth (credentials sent, so every request passes the
     check, answered from the cache) beside nginx's static file over TLS (target >= 0.5);
  3. memory: resident set growth of each daemon while --idle-connections connections are
     held open idle (TLS ones after their handshake), per connection.

Everything is bounded by --time-limit; processes started here die with it. Markdown
tables on standard output; --json writes every measurement.
"""

import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (AUTHORIZATION, build_tools, end_run, gzip_scrapes, idle_memory, need_root,  # noqa: E402
                      nginx_prefix, print_idle_memory, require_built, start_nginx, tls_run, tls_run_options)

PORTS = {"plain": 9669, "tls": 9670, "tls+auth": 9671}
NGINX_PORT = 8443
HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'


def wrk(url, seconds, connections, headers=()):
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout=10s", url]
    for h in headers:
        cmd[1:1] = ["-H", h]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    line = next((l for l in out.stdout.splitlines() if l.startswith("Requests/sec:")), None)
    if out.returncode != 0 or line is None or "Non-2xx" in out.stdout:
        raise RuntimeError(f"wrk failed: {out.stdout[-600:]} {out.stderr[-300:]}")
    return float(line.split()[1])


def main():
    p = tls_run_options(__doc__)
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--wrk-runs", type=int, default=3)
    p.add_argument("--wrk-connections", type=int, default=16)
    args = p.parse_args()
    need_root("tls_vs_plain")
    for tool in ("openssl", "nginx", "wrk"):
        if shutil.which(tool) is None:
            sys.exit(f"tls_vs_plain: {tool} is not installed (scripts/install-deps.sh bench)")
    tools = build_tools(args.build, ["conn_tally", "hold_connections"])
    require_built("tls_vs_plain", tools.values())

    def measure(results, daemons, workdir, running):
        running.add(start_nginx(nginx_prefix(workdir, NGINX_PORT, {"healthz": HEALTHZ},
                                             default_type="application/json", tls=True), NGINX_PORT))
        results["scrape"] = gzip_scrapes(daemons, args.repetitions)
        results["wrk"] = {"tls+auth": [], "nginx": []}
        for _ in range(args.wrk_runs):
            results["wrk"]["tls+auth"].append(wrk(f"https://127.0.0.1:{PORTS['tls+auth']}/healthz", args.duration,
                                                  args.wrk_connections, [f"Authorization: {AUTHORIZATION}"]))
            results["wrk"]["nginx"].append(wrk(f"https://127.0.0.1:{NGINX_PORT}/healthz", args.duration,
                                               args.wrk_connections))
        results["memory"] = idle_memory(daemons, args.idle_connections)

    specs = {label: (tools["conn_tally"], port, label != "plain", label == "tls+auth") for label, port in PORTS.items()}
    results, workdir = tls_run("tls_vs_plain", args, f"{PORTS['plain']}-{PORTS['tls+auth']},{NGINX_PORT}",
                               tools["hold_connections"], specs, measure)
    if "scrape" in results:
        s = results["scrape"]
        print("### Scrape on a kept-alive connection (GET /metrics, gzip): ms, median of "
              f"{args.repetitions}, interleaved\n")
        print("| daemon | wall | server CPU | wall / plain | CPU / plain |\n|---|---|---|---|---|")
        for label in PORTS:
            w, c = statistics.median(s[label]["wall_ms"]), statistics.median(s[label]["cpu_ms"])
            pw, pc = statistics.median(s["plain"]["wall_ms"]), statistics.median(s["plain"]["cpu_ms"])
            print(f"| {label} | {w:.2f} | {c:.2f} | {w / pw:.2f} | {c / pc:.2f} |")
    if results.get("wrk", {}).get("nginx"):
        ours, theirs = results["wrk"]["tls+auth"], results["wrk"]["nginx"]
        print(f"\n### /healthz over TLS, kept alive: wrk -t2 -c{args.wrk_connections} -d{args.duration}s, "
              f"requests/s, median of {len(ours)}\n")
        print("| server | requests/s | ratio to nginx |\n|---|---|---|")
        print(f"| conn_tally, TLS + basic auth | {statistics.median(ours):.0f} | {statistics.median(ours) / statistics.median(theirs):.2f} |")
        print(f"| nginx, TLS, static file | {statistics.median(theirs):.0f} | 1.00 |")
    if "memory" in results:
        print_idle_memory(results["memory"], args.idle_connections)
    end_run(results, args.json, workdir)


if __name__ == "__main__":
    main()
