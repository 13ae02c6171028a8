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

import argparse
import base64
import json
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (Reader, Timeout, arm_time_limit, cpu_ns, fresh_network_namespace, machine_line,  # noqa: E402
                      memory_kib, monitor_threads, private_mounts, raise_open_file_limit, read_reply,
                      request_bytes, start, start_holder, stop, stop_holder, wait_port)

PORTS = {"plain": 9669, "tls": 9670, "tls+auth": 9671}
NGINX_PORT = 8443
USER, PASSWORD = "prometheus", "bench-password"
HASH = "$2b$10$u.gqQheV385L6/HozJ49w.MhVl3bEz0oymEaIeFJcmUvZO6tKwFBq"  # of PASSWORD, cost 10
AUTHORIZATION = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'


def make_certificate(workdir):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", "server.key", "-out", "server.crt"], cwd=workdir, check=True, capture_output=True,
                   timeout=60)


def start_daemon(binary, label, workdir):
    port = PORTS[label]
    config = os.path.join(workdir, f"{label}.yaml")
    with open(config, "w") as f:
        f.write(f"log:\n  level: info\n  log_path: {workdir}/{label}.log\n")
    args = [binary, f"--config={config}", f"--web.listen-address=127.0.0.1:{port}"]
    if label != "plain":
        web = os.path.join(workdir, f"{label}-web.yml")
        with open(web, "w") as f:
            f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
            if label == "tls+auth":
                f.write(f"basic_auth_users:\n  {USER}: {HASH}\n")
        args.append(f"--web.config.file={web}")
    with open(os.path.join(workdir, f"{label}.out"), "wb") as log:
        proc = start(args, stdout=log, stderr=subprocess.STDOUT, cwd=workdir)
    wait_port(port, proc)
    time.sleep(1)
    return proc, monitor_threads(proc.pid)


def start_nginx(workdir):
    prefix = os.path.join(workdir, "nginx")
    os.makedirs(os.path.join(prefix, "www"), exist_ok=True)
    for d in (workdir, prefix, os.path.join(prefix, "www")):
        os.chmod(d, 0o755)
    for name in ("server.crt", "server.key"):
        os.chmod(os.path.join(workdir, name), 0o644)
    with open(os.path.join(prefix, "www", "healthz"), "wb") as f:
        f.write(HEALTHZ)
    os.chmod(os.path.join(prefix, "www", "healthz"), 0o644)
    temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};" for kind in
                     ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 2;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
{temp}
  default_type application/json;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{NGINX_PORT} ssl;
    ssl_certificate {workdir}/server.crt;
    ssl_certificate_key {workdir}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {prefix}/www;
  }}
}}
""")
    proc = start(["nginx", "-e", f"{prefix}/error.log", "-c", f"{prefix}/nginx.conf", "-p", prefix],
                 stdout=subprocess.DEVNULL, stderr=open(f"{prefix}/stderr.log", "ab"))
    wait_port(NGINX_PORT, proc)
    return proc


class Client:
    """GETs on one connection kept open, plain or TLS (certificate not checked: loopback)."""

    def __init__(self, port, tls, authorization=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock)
        self.sock, self.reader, self.authorization = sock, Reader(sock), authorization

    def get(self, path, gzip=True):
        request = request_bytes(path, gzip=gzip, close=False)
        if self.authorization:
            request = request[:-2] + f"Authorization: {self.authorization}\r\n\r\n".encode()
        t0 = time.perf_counter()
        self.sock.sendall(request)
        status, _, _ = read_reply(self.reader)
        if status != 200:
            raise RuntimeError(f"status {status} for {path}")
        return (time.perf_counter() - t0) * 1e3

    def close(self):
        self.sock.close()


def scrapes(daemons, repetitions):
    clients = {label: Client(PORTS[label], label != "plain", AUTHORIZATION if label == "tls+auth" else None)
               for label in daemons}
    for c in clients.values():
        c.get("/metrics")  # handshake, first check and first read off the clock
    runs = {label: {"wall_ms": [], "cpu_ms": []} for label in daemons}
    order = list(daemons)
    for rep in range(repetitions):
        for label in order[rep % len(order):] + order[:rep % len(order)]:
            proc, monitor = daemons[label]
            cpu0 = cpu_ns(proc.pid, monitor)
            runs[label]["wall_ms"].append(clients[label].get("/metrics"))
            runs[label]["cpu_ms"].append((cpu_ns(proc.pid, monitor) - cpu0) / 1e6)
    for c in clients.values():
        c.close()
    return runs


def wrk(url, seconds, connections, headers=()):
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout=10s", url]
    for h in headers:
        cmd[1:1] = ["-H", h]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    line = next((l for l in out.stdout.splitlines() if l.startswith("Requests/sec:")), None)
    if out.returncode != 0 or line is None or "Non-2xx" in out.stdout:
        raise RuntimeError(f"wrk failed: {out.stdout[-600:]} {out.stderr[-300:]}")
    return float(line.split()[1])


def idle_memory(daemons, count):
    result = {}
    for label, (proc, _) in daemons.items():
        before = memory_kib(proc.pid)["VmRSS"]
        held = []
        for _ in range(count):
            c = Client(PORTS[label], label != "plain")
            held.append(c)
        time.sleep(1)
        after = memory_kib(proc.pid)["VmRSS"]
        for c in held:
            c.close()
        result[label] = {"before_kib": before, "after_kib": after, "per_connection_kib": (after - before) / count}
        time.sleep(1)
    return result


def median(values):
    return statistics.median(values)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--repetitions", type=int, default=41)
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--wrk-runs", type=int, default=3)
    p.add_argument("--wrk-connections", type=int, default=16)
    p.add_argument("--idle-connections", type=int, default=1000)
    p.add_argument("--time-limit", type=int, default=900)
    p.add_argument("--json")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("tls_vs_plain: needs root (namespaces)")
    for tool in ("openssl", "nginx", "wrk"):
        if shutil.which(tool) is None:
            sys.exit(f"tls_vs_plain: {tool} is not installed (scripts/install-deps.sh bench)")
    binary = os.path.abspath(os.path.join(args.build, "conn_tally"))
    holder_binary = os.path.abspath(os.path.join(args.build, "bench", "hold_connections"))
    arm_time_limit(args.time_limit, "tls_vs_plain")
    raise_open_file_limit()
    workdir = tempfile.mkdtemp(prefix="tls_vs_plain.")
    private_mounts("/etc/vexa-exporter")
    fresh_network_namespace(f"{PORTS['plain']}-{PORTS['tls+auth']},{NGINX_PORT}")
    make_certificate(workdir)
    results = {"machine": machine_line(), "connections": args.connections}
    holder = start_holder(holder_binary, args.connections, 100, 100) if args.connections else None
    daemons, nginx = {}, None
    try:
        for label in PORTS:
            daemons[label] = start_daemon(binary, label, workdir)
        nginx = start_nginx(workdir)
        results["scrape"] = scrapes(daemons, args.repetitions)
        results["wrk"] = {"tls+auth": [], "nginx": []}
        for _ in range(args.wrk_runs):
            results["wrk"]["tls+auth"].append(wrk(f"https://127.0.0.1:{PORTS['tls+auth']}/healthz", args.duration,
                                                  args.wrk_connections, [f"Authorization: {AUTHORIZATION}"]))
            results["wrk"]["nginx"].append(wrk(f"https://127.0.0.1:{NGINX_PORT}/healthz", args.duration,
                                               args.wrk_connections))
        results["memory"] = idle_memory(daemons, args.idle_connections)
    except Timeout as e:
        print(f"tls_vs_plain: {e}", file=sys.stderr)
    finally:
        for proc, _ in daemons.values():
            stop(proc)
        if nginx:
            stop(nginx)
        if holder:
            stop_holder(holder)

    print(f"{results['machine']}; {args.connections} connections held (2x rows)\n")
    if "scrape" in results:
        s = results["scrape"]
        print("### Scrape on a kept-alive connection (GET /metrics, gzip): ms, median of "
              f"{args.repetitions}, interleaved\n")
        print("| daemon | wall | server CPU | wall / plain | CPU / plain |\n|---|---|---|---|---|")
        for label in PORTS:
            w, c = median(s[label]["wall_ms"]), median(s[label]["cpu_ms"])
            pw, pc = median(s["plain"]["wall_ms"]), median(s["plain"]["cpu_ms"])
            print(f"| {label} | {w:.2f} | {c:.2f} | {w / pw:.2f} | {c / pc:.2f} |")
    if results.get("wrk", {}).get("nginx"):
        ours, theirs = results["wrk"]["tls+auth"], results["wrk"]["nginx"]
        print(f"\n### /healthz over TLS, kept alive: wrk -t2 -c{args.wrk_connections} -d{args.duration}s, "
              f"requests/s, median of {len(ours)}\n")
        print("| server | requests/s | ratio to nginx |\n|---|---|---|")
        print(f"| conn_tally, TLS + basic auth | {median(ours):.0f} | {median(ours) / median(theirs):.2f} |")
        print(f"| nginx, TLS, static file | {median(theirs):.0f} | 1.00 |")
    if "memory" in results:
        print(f"\n### Resident memory with {args.idle_connections} idle connections held (KiB)\n")
        print("| daemon | before | with them | per connection |\n|---|---|---|---|")
        for label, m in results["memory"].items():
            print(f"| {label} | {m['before_kib']} | {m['after_kib']} | {m['per_connection_kib']:.1f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(f"\nlogs: {workdir}")


if __name__ == "__main__":
    main()
