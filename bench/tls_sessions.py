#!/usr/bin/python3
"""Whole-daemon benchmark: what closed TLS sessions leave behind.

Run as root from the repository, optionally with a baseline binary built from another
checkout:

    /usr/bin/python3 bench/tls_sessions.py --build build [--baseline /path/to/baseline/conn_tally]

In a fresh network namespace (and a private mount namespace) each daemon serves TLS with
`client_auth_type` RequestClientCert, then RequireAnyClientCert (no verification: anyone
may send any certificate). A client makes --sessions TLS 1.2 handshakes without session
tickets, each presenting a client certificate of about --cert-kib KiB (default 14: the
daemon refuses a client chain over 16 KiB under these types), asks /healthz and closes. Measured: the daemon's resident set (VmRSS) after a warm-up of --warmup such
sessions and after all of them closed; the growth is what the closed sessions cost.

Markdown table on standard output; --json writes every measurement.
"""

import argparse
import json
import os
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (Running, Timeout, fresh_network_namespace, launch_daemon, machine_line,  # noqa: E402
                      make_certificate, memory_kib, need_root, prepare, require_built)

AUTH_TYPES = ("RequestClientCert", "RequireAnyClientCert")
REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_client_certificate(workdir, cert_kib):
    """client.crt/key, the certificate carrying a private extension of cert_kib KiB
    (self-signed: nothing verifies it under these types); returns its size in DER."""
    filler = os.urandom(cert_kib * 1024).hex()
    with open(os.path.join(workdir, "client.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n[dn]\nCN = bench-client\n"
                f"[ext]\n1.3.6.1.4.1.55555.1 = ASN1:FORMAT:HEX,OCTETSTRING:{filler}\n")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-config", "client.cnf", "-keyout", "client.key", "-out", "client.crt"],
                   cwd=workdir, check=True, capture_output=True, timeout=60)
    der = subprocess.run(["openssl", "x509", "-in", "client.crt", "-outform", "DER"], cwd=workdir,
                         capture_output=True, check=True, timeout=30).stdout
    return len(der)


def web_config(auth_type):
    return ("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            f"  client_auth_type: {auth_type}\n")


def client_context(workdir):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.options |= ssl.OP_NO_TICKET
    context.load_cert_chain(os.path.join(workdir, "client.crt"), os.path.join(workdir, "client.key"))
    return context


def sessions(context, port, n):
    """n sessions, each a full handshake (no ticket, no session offered), one request, closed."""
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with context.wrap_socket(raw) as tls:
                tls.sendall(REQUEST)
                data = b""
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                if not data.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError(f"unexpected reply: {data[:100]!r}")


def settled_rss(pid, wait=1.0):
    """VmRSS in KiB once the connections have closed on the daemon's side."""
    time.sleep(wait)
    return memory_kib(pid)["VmRSS"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--baseline", help="a conn_tally binary to compare with")
    ap.add_argument("--sessions", type=int, default=1000)
    ap.add_argument("--warmup", type=int, default=50)
    # Under these two types the daemon takes a client chain of at most 16 KiB.
    ap.add_argument("--cert-kib", type=int, default=14)
    ap.add_argument("--time-limit", type=int, default=1800)
    ap.add_argument("--json")
    args = ap.parse_args()
    need_root("tls_sessions")
    binaries = {"build": os.path.abspath(os.path.join(args.build, "conn_tally"))}
    if args.baseline:
        binaries["baseline"] = os.path.abspath(args.baseline)
    require_built("tls_sessions", binaries.values())

    workdir = prepare("tls_sessions", args.time_limit, "tls_sessions.")
    fresh_network_namespace("9669-9680")
    make_certificate(workdir)
    cert_bytes = make_client_certificate(workdir, args.cert_kib)
    context = client_context(workdir)
    results = []
    port = 9669
    try:
        for auth_type in AUTH_TYPES:
            for label, binary in binaries.items():
                with Running() as running:
                    proc = running.add(launch_daemon(binary, port, workdir, f"{label} {auth_type}",
                                                     web=web_config(auth_type)))
                    sessions(context, port, args.warmup)
                    before = settled_rss(proc.pid)
                    began = time.monotonic()
                    sessions(context, port, args.sessions)
                    seconds = time.monotonic() - began
                    after = settled_rss(proc.pid)
                    results.append({"daemon": label, "client_auth_type": auth_type, "sessions": args.sessions,
                                    "client_cert_bytes": cert_bytes, "rss_before_kib": before,
                                    "rss_after_kib": after, "growth_kib": after - before, "seconds": seconds,
                                    "vmhwm_kib": memory_kib(proc.pid)["VmHWM"]})
                port += 1
    except Timeout as e:
        print(f"tls_sessions: {e}", file=sys.stderr)

    print(f"Machine: {machine_line()}, load {os.getloadavg()[0]:.1f}")
    print(f"{args.sessions:,} closed TLS 1.2 sessions without tickets, client certificate {cert_bytes:,} bytes "
          f"(after {args.warmup} warm-up sessions)\n")
    print("| client_auth_type | daemon | RSS before (MiB) | RSS after (MiB) | growth (MiB) | sessions/s |")
    print("|---|---|---:|---:|---:|---:|")
    for r in results:
        print(f"| {r['client_auth_type']} | {r['daemon']} | {r['rss_before_kib'] / 1024:.1f} | "
              f"{r['rss_after_kib'] / 1024:.1f} | {r['growth_kib'] / 1024:.1f} | {r['sessions'] / r['seconds']:.0f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": machine_line(), "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
