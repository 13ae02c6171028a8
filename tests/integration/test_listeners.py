"""--tcp.listeners: per listening port and table, the accept queue's length and limit,
the attempts dropped and the handshakes half open, each checked against `ss` in the same
namespace: a full listener that stops accepting, SO_REUSEPORT listeners, an IPv6
listener, a TCP_DEFER_ACCEPT listener whose clients never send, --tcp.port, the option
off, a full listener in another namespace with --tcp.all-netns, and the connections
accepted per port that the eBPF source counts."""

import errno
import os
import re
import shutil
import socket
import subprocess

import pytest

import harness
from harness import wait_until

PORT = harness.DEFAULT_PORT
FAMILIES = ("conn_tally_listen_queue_length", "conn_tally_listen_queue_limit", "conn_tally_listen_drops_total",
            "conn_tally_half_open_connections")
ACCEPTED = "conn_tally_connections_accepted_total"
SAMPLE = re.compile(r'^(conn_tally_(?:listen_queue_length|listen_queue_limit|listen_drops_total|'
                    r'half_open_connections|connections_accepted_total))\{(.*)\} (\d+)$', re.M)
LABEL = re.compile(r'(\w+)="([^"]*)"')
TCP_DEFER_ACCEPT = 9


def listener_samples(body: str) -> dict:
    """{(family, labels as a sorted tuple of pairs): value} of the listener families."""
    return {(name, tuple(sorted(LABEL.findall(labels)))): int(value) for name, labels, value in SAMPLE.findall(body)}


def of_port(samples: dict, port: int, version: str = "4", netns: str = None) -> dict:
    """family → value of one port and table (and namespace)."""
    out = {}
    for (name, labels), value in samples.items():
        d = dict(labels)
        if d["port"] == str(port) and d["tcp_version"] == version and (netns is None or d.get("netns") == netns):
            out[name] = value
    return out


def scrape(host) -> str:
    r = host.request(PORT, "/metrics", timeout=30)
    assert r.status == 200, r.raw
    return r.body.decode()


def ss_listener(run, port: int) -> tuple:
    """(Recv-Q, Send-Q, drops) of the one listener on `port` as `ss -ltnm` shows it."""
    out = run(["ss", "-Hltnm", f"sport = :{port}"]).stdout
    m = re.search(r"LISTEN\s+(\d+)\s+(\d+)\s.*?skmem:\([^)]*\bd(\d+)\)", out, re.S)
    assert m, out
    return tuple(int(g) for g in m.groups())


def ss_half_open(run, port: int) -> int:
    out = run(["ss", "-Htn", "state", "syn-recv", f"sport = :{port}"]).stdout
    return len(out.splitlines())


def flood(make_socket, port: int, count: int) -> list:
    """`count` non-blocking clients connecting to 127.0.0.1:port."""
    clients = []
    for _ in range(count):
        c = make_socket()
        c.setblocking(False)
        err = c.connect_ex(("127.0.0.1", port))
        assert err in (0, errno.EINPROGRESS), err
        clients.append(c)
    return clients


def full_listener_against_ss(scrape_fn, run, listener, clients, port, backlog, netns=None):
    """A listener that accepts nothing: the queue holds backlog + 1 connections; the
    scrape's figures equal ss's, its drops lie between two ss reads around it. Then the
    clients go, the listener accepts what waits: queue 0, drops not lower."""
    wait_until(lambda: ss_listener(run, port)[0] == backlog + 1, timeout=10, what="a full accept queue")
    _, _, drops_before = ss_listener(run, port)
    got = of_port(listener_samples(scrape_fn()), port, netns=netns)
    queue, limit, drops_after = ss_listener(run, port)
    assert got["conn_tally_listen_queue_length"] == queue == backlog + 1, got
    assert got["conn_tally_listen_queue_limit"] == limit == backlog, got
    assert drops_before <= got["conn_tally_listen_drops_total"] <= drops_after, (drops_before, got, drops_after)
    assert drops_after > 0

    # The clients go (no more handshakes), the listener takes every connection left.
    for c in clients:
        c.close()
    listener.setblocking(False)
    accepted = []

    def drained():
        while True:
            try:
                accepted.append(listener.accept()[0])
            except BlockingIOError:
                return ss_listener(run, port)[0] == 0
    wait_until(drained, timeout=10, what="an empty accept queue")
    after = of_port(listener_samples(scrape_fn()), port, netns=netns)
    assert after["conn_tally_listen_queue_length"] == 0, after
    assert after["conn_tally_listen_queue_limit"] == backlog
    assert after["conn_tally_listen_drops_total"] >= got["conn_tally_listen_drops_total"]
    for s in accepted:
        s.close()


def test_full_listener_equals_ss(host):
    listener = host.socket()
    listener.bind(("127.0.0.1", 47400))
    listener.listen(4)
    clients = flood(host.socket, 47400, 12)
    d = host.start_daemon(["--tcp.listeners"])
    d.wait_port(PORT)
    full_listener_against_ss(lambda: scrape(host), host.run, listener, clients, 47400, 4)
    # The daemon's own listener is a listening port like any other; no client end is.
    body = scrape(host)
    samples = listener_samples(body)
    ports = {dict(labels)["port"] for _, labels in samples}
    assert ports == {"47400", str(PORT)}, samples
    promtool = shutil.which("promtool")
    if promtool:
        checked = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True,
                                 timeout=30)
        problems = checked.stdout + checked.stderr
        assert not any(f in problems for f in FAMILIES), problems


def test_reuseport_ipv6_port_filter_and_option_off(host):
    # Two SO_REUSEPORT listeners on one port; an IPv6-only listener on another.
    for backlog in (3, 5):
        s = host.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", 47410))
        s.listen(backlog)
    v6 = host.socket(socket.AF_INET6)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6.bind(("::1", 47411))
    v6.listen(7)

    d = host.start_daemon(["--tcp.listeners"])
    d.wait_port(PORT)
    samples = listener_samples(scrape(host))
    assert of_port(samples, 47410) == {"conn_tally_listen_queue_length": 0, "conn_tally_listen_queue_limit": 8,
                                       "conn_tally_listen_drops_total": 0, "conn_tally_half_open_connections": 0}
    # Half-open handshakes come from the tables the scrape reads: the IPv6 table's only
    # with --tcp.scrape-tcp6.
    assert of_port(samples, 47411, "6") == {"conn_tally_listen_queue_length": 0, "conn_tally_listen_queue_limit": 7,
                                            "conn_tally_listen_drops_total": 0}
    assert of_port(samples, 47411, "4") == {}
    d.stop()

    d = host.start_daemon(["--tcp.listeners", "--tcp.port=47411", "--tcp.scrape-tcp6"])
    d.wait_port(PORT)
    samples = listener_samples(scrape(host))
    assert {dict(labels)["port"] for _, labels in samples} == {"47411"}
    # Proc mode serves no accepted counts: a table read cannot see connections that came
    # and went between scrapes.
    assert {name for name, _ in samples} == set(FAMILIES)
    assert of_port(samples, 47411, "6")["conn_tally_half_open_connections"] == 0
    d.stop()

    d = host.start_daemon([])
    d.wait_port(PORT)
    body = scrape(host)
    assert not any(f in body for f in FAMILIES), body


def test_deferred_accept_half_open_equals_ss(host):
    listener = host.socket()
    listener.setsockopt(socket.IPPROTO_TCP, TCP_DEFER_ACCEPT, 60)
    listener.bind(("127.0.0.1", 47420))
    listener.listen(16)
    # Clients that complete the handshake but never send stay half open on the server.
    for _ in range(6):
        c = host.socket()
        c.settimeout(5)
        c.connect(("127.0.0.1", 47420))
    wait_until(lambda: ss_half_open(host.run, 47420) == 6, what="six handshakes in SYN_RECV")
    d = host.start_daemon(["--tcp.listeners"])
    d.wait_port(PORT)
    got = of_port(listener_samples(scrape(host)), 47420)
    assert got["conn_tally_half_open_connections"] == 6 == ss_half_open(host.run, 47420), got
    assert got["conn_tally_listen_queue_length"] == 0


def test_all_netns_full_listener_in_another_namespace(host, tmp_path):
    other = harness.Host(tmp_path / "other")
    try:
        # A process keeps the namespace found; the test's sockets live in it.
        other.spawn([shutil.which("sleep"), "60"])
        listener = other.socket()
        listener.bind(("127.0.0.1", 47430))
        listener.listen(2)
        clients = flood(other.socket, 47430, 8)
        netns = str(os.stat(f"/run/netns/{other.name}").st_ino)
        d = host.start_daemon(["--tcp.all-netns", "--tcp.listeners"])
        d.wait_port(PORT)
        full_listener_against_ss(lambda: scrape(host), other.run, listener, clients, 47430, 2, netns=netns)
        # Only in its own namespace's samples; the daemon's namespace has its own port.
        samples = listener_samples(scrape(host))
        own = str(os.stat(f"/run/netns/{host.name}").st_ino)
        assert of_port(samples, 47430, netns=own) == {}
        assert of_port(samples, PORT, netns=own)["conn_tally_listen_queue_limit"] > 0
        assert "CAP_SYS_ADMIN" not in d.log()
    finally:
        other.close()


def test_ebpf_counts_every_accepted_connection(host):
    from test_ebpf_source import ebpf_works
    if not ebpf_works(host):
        pytest.skip("the eBPF source cannot load here (no BTF, or a build without eBPF support)")
    listener = host.socket()
    listener.bind(("127.0.0.1", 47440))
    listener.listen(64)
    listener.settimeout(5)
    d = host.start_daemon(["--tcp.source=ebpf", "--tcp.listeners"])
    d.wait_port(PORT)
    before = of_port(listener_samples(scrape(host)), 47440)
    assert before[ACCEPTED] == 0, before
    for _ in range(200):
        client = host.socket()
        client.settimeout(5)
        client.connect(("127.0.0.1", 47440))
        server, _ = listener.accept()
        server.close()
        client.close()
    samples = listener_samples(scrape(host))
    assert of_port(samples, 47440)[ACCEPTED] == 200
    # Only listening ports carry it: not the 200 client ends, nor the scrapes' own.
    assert {dict(labels)["port"] for name, labels in samples if name == ACCEPTED} == {"47440", str(PORT)}
    # The eBPF source reads no table: no half-open counts.
    assert "conn_tally_half_open_connections" not in {name for name, _ in samples}
