"""What a scrape counts and serves under the tcp options: --tcp.scrape-tcp6 (the IPv6
table too, IPv4-mapped rows as tcp_version 4), --tcp.inbound-only (only the connections
a LISTEN row of the tables read covers by address and port) and --tcp.port (one port);
with crafted tables, with real connections against the namespace's own tables, and
through a real Prometheus server."""

import collections
import re
import socket

import pytest

import harness
from harness import build_request, wait_until
from test_exposition import DELIMITED, METRIC, TABLE_HEADER, metrics_pb2, read_varint  # noqa: F401
from test_operator import PROM_PORT, PROMETHEUS, need, prom_query

PORT = harness.DEFAULT_PORT
HELP = "TCP connections that are established for a minimal duration"
ESTABLISHED, TIME_WAIT, LISTEN = 0x01, 0x06, 0x0A

# Addresses as the kernel writes them: 32-bit words in host byte order.
V4_ANY, V4_LOOPBACK, V4_TEN = "00000000", "0100007F", "0500000A"  # 0.0.0.0, 127.0.0.1, 10.0.0.5
V6_ANY = "0" * 32
V6_LOOPBACK = "00000000000000000000000001000000"   # ::1
V6_LINK_LOCAL = "000080FE000000000000000001000000"  # fe80::1
V6_MAPPED = "0000000000000000FFFF00000100007F"      # ::ffff:127.0.0.1


def table(*rows) -> str:
    """A table of rows (local address, local port, remote port, state)."""
    text = TABLE_HEADER
    for slot, (addr, port, rport, state) in enumerate(rows):
        remote = "0" * len(addr)
        text += (f"{slot:4}: {addr}:{port:04X} {remote}:{rport:04X} {state:02X} 00000000:00000000 00:00000000 "
                 f"00000000     0        0 {1000 + slot} 1 0000000000000000 20 4 30 10 -1\n")
    return text


# IPv4: a listener on 22 with one client and one connection being closed; two outbound
# connections from ephemeral port 40000; one connection on 80 that no IPv4 listener
# accepted (the dual-stack listener of the IPv6 table covers only IPv6 rows). IPv6: dual-stack listeners on 80 and 443; two IPv4
# clients on 80 (IPv4-mapped); IPv6 clients on 443 at the loopback and at a link-local
# address; an outbound IPv6 connection from 50000; one closing on 443.
TCP = table((V4_ANY, 22, 0, LISTEN), (V4_TEN, 22, 50001, ESTABLISHED), (V4_TEN, 22, 50002, TIME_WAIT),
            (V4_LOOPBACK, 40000, 8000, ESTABLISHED), (V4_TEN, 40000, 8000, ESTABLISHED),
            (V4_LOOPBACK, 80, 50003, ESTABLISHED))
TCP6 = table((V6_ANY, 80, 0, LISTEN), (V6_ANY, 443, 0, LISTEN), (V6_MAPPED, 80, 50004, ESTABLISHED),
             (V6_MAPPED, 80, 50005, ESTABLISHED), (V6_LOOPBACK, 443, 50006, ESTABLISHED),
             (V6_LINK_LOCAL, 443, 50007, ESTABLISHED), (V6_LOOPBACK, 50000, 443, ESTABLISHED),
             (V6_LOOPBACK, 443, 50008, TIME_WAIT))


def body(*samples) -> bytes:
    """The text body of (port, version, value) samples, in the order given."""
    if not samples:
        return b""
    lines = [f"# HELP {METRIC} {HELP}", f"# TYPE {METRIC} gauge"]
    lines += [f'{METRIC}{{port="{p}",tcp_version="{v}"}} {n}' for p, v, n in samples]
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("args, want", [
    ((), body((22, 4, 1), (40000, 4, 2), (80, 4, 1))),
    (("--tcp.scrape-tcp6",), body((22, 4, 1), (40000, 4, 2), (443, 6, 2), (50000, 6, 1), (80, 4, 3))),
    (("--tcp.inbound-only",), body((22, 4, 1))),
    (("--tcp.scrape-tcp6", "--tcp.inbound-only"), body((22, 4, 1), (443, 6, 2), (80, 4, 2))),
    (("--tcp.port=80",), body((80, 4, 1))),
    (("--tcp.port=443", "--tcp.scrape-tcp6"), body((443, 6, 2))),
    (("--tcp.port=40000", "--tcp.inbound-only"), b""),
    (("--tcp.port=80", "--tcp.inbound-only", "--tcp.scrape-tcp6", "--no-tcp.tcpv6"), body((80, 4, 2))),
], ids=["default", "tcp6", "inbound", "tcp6-inbound", "port", "port-tcp6", "port-inbound", "all"])
def test_crafted_tables_give_exact_bodies(host, args, want):
    d = host.start_daemon(args, proc_net={"tcp": TCP, "tcp6": TCP6})
    d.wait_port(PORT)
    r = host.request(PORT, "/metrics")
    assert (r.status, r.body) == (200, want)
    # IPv6 rows read by a scrape are counted, not reported as invalid endpoints.
    assert "无效的连接地址格式" not in d.log()


def test_protobuf_body_carries_both_versions(host, metrics_pb2):
    d = host.start_daemon(["--tcp.scrape-tcp6"], proc_net={"tcp": TCP, "tcp6": TCP6})
    d.wait_port(PORT)
    r = host.request(PORT, "/metrics", headers={"Accept": DELIMITED})
    assert r.status == 200 and r.header("Content-Type") == DELIMITED + "; escaping=underscores"
    size, at = read_varint(r.body, 0)
    assert at + size == len(r.body)
    family = metrics_pb2.MetricFamily.FromString(r.body[at:])
    assert (family.name, family.help, family.type) == (METRIC, HELP, metrics_pb2.GAUGE)
    got = [(tuple((l.name, l.value) for l in m.label), m.gauge.value) for m in family.metric]
    assert got == [((("port", p), ("tcp_version", v)), n)
                   for p, v, n in (("22", "4", 1), ("40000", "4", 2), ("443", "6", 2), ("50000", "6", 1),
                                   ("80", "4", 3))]


def test_missing_ipv6_table_serves_the_ipv4_samples_and_logs_each_read(host):
    d = host.start_daemon(["--tcp.scrape-tcp6"], proc_net={"tcp": TCP, "tcp6": None})
    d.wait_port(PORT)
    for _ in range(3):
        assert host.request(PORT, "/metrics").body == body((22, 4, 1), (40000, 4, 2), (80, 4, 1))
    line = re.compile(r"^\[ERROR\] \S+  (?:\[[^\]]+\])?:  获取 TCP 连接失败: (.*)$", re.M)
    found = wait_until(lambda: (f := line.findall(d.log())) and len(f) >= 3 and f, what="three error lines")
    assert len(found) == 3 and all("/proc/net/tcp6" in e for e in found), found
    assert d.running


@pytest.mark.parametrize("value", ["0", "65536", "-2"])
def test_port_outside_its_range_stops_the_start(host, value):
    d = host.start_daemon([f"--tcp.port={value}"])
    assert d.wait(timeout=5) == 1
    assert (f"conn_tally: error: invalid value \"{value}\" for flag 'tcp.port': must be -1 (every port) or "
            f"from 1 to 65535, try --help\n") in d.stderr
    assert not host.port_open(PORT)


# -- real connections --------------------------------------------------------------

def served(host):
    """The samples of one scrape as {(port, version): value}, and the namespace's own
    tables (IPv4, IPv6) read while the scrape's connection was open."""
    client = host.http_client(PORT)
    try:
        def tables():
            rows = host.tcp_table(), host.tcp_table(v6=True)
            established = sum(r.established and r.local_port == PORT for r in rows[0])
            return rows if established == 1 else None
        rows = wait_until(tables, what="the scrape connection to be established")
        client.send(build_request("GET", "/metrics"))
        r = client.read_response()
    finally:
        client.close()
    assert r.status == 200
    samples = re.findall(rf'^{METRIC}{{port="(\d+)",tcp_version="([46])"}} (\d+)$', r.body.decode(), re.M)
    ordered = [(p, v) for p, v, _ in samples]
    assert ordered == sorted(ordered), "samples not ordered by their label texts"
    return {(int(p), int(v)): int(n) for p, v, n in samples}, rows


def expected(rows, tcp6: bool, inbound_only: bool):
    """What a scrape must serve for these tables. A connection is inbound when a listener
    has its local port and its local address, or the wildcard address of its family."""
    tables = [(rows[0], False)] + ([(rows[1], True)] if tcp6 else [])
    listeners = [r for t, _ in tables for r in t if r.state == LISTEN]

    def inbound(r):
        return any(l.local_port == r.local_port and l.local.version == r.local.version
                   and (l.local == r.local or l.local.is_unspecified) for l in listeners)

    want = collections.Counter()
    for t, v6 in tables:
        for r in t:
            if r.established and (not inbound_only or inbound(r)):
                mapped = v6 and r.local.ipv4_mapped is not None
                want[(r.local_port, 6 if v6 and not mapped else 4)] += 1
    return dict(want)


def test_real_dual_stack_and_ipv6_clients(host):
    host.open_connections(47080, 2, kind="mapped")   # IPv4 clients of a [::] listener
    host.open_connections(47443, 3, kind="ipv6")     # IPv6 clients of [::1]
    host.open_connections(47022, 1)                  # plain IPv4
    d = host.start_daemon(["--tcp.scrape-tcp6"])
    d.wait_port(PORT)
    got, rows = served(host)
    assert got == expected(rows, tcp6=True, inbound_only=False)
    assert got[(47080, 4)] == 2 and got[(47443, 6)] == 3 and got[(47022, 4)] == 1
    assert (47080, 6) not in got
    # Both ends of the IPv6 connections are in the IPv6 table: the clients' ports show too.
    assert sum(n for (port, v), n in got.items() if v == 6 and port != 47443) == 3


def test_real_inbound_only_leaves_out_client_ends(host):
    # A local server with clients, and outbound connections to a listener that is closed
    # before the scrape while its connections stay open.
    host.open_connections(47001, 3)
    host.open_connections(47002, 2)
    host.listen(47002).close()
    host.open_connections(47080, 2, kind="mapped")
    for args, tcp6 in ((["--tcp.inbound-only"], False), (["--tcp.inbound-only", "--tcp.scrape-tcp6"], True)):
        d = host.start_daemon(args)
        d.wait_port(PORT)
        got, rows = served(host)
        assert got == expected(rows, tcp6=tcp6, inbound_only=True), args
        # Only the listening ports: the server, the daemon, and with the IPv6 table the
        # IPv4 clients of the dual-stack listener.
        assert set(got) == ({(47001, 4), (PORT, 4)} | ({(47080, 4)} if tcp6 else set())), args
        assert got[(47001, 4)] == 3
        d.stop()

    d = host.start_daemon()
    d.wait_port(PORT)
    got, rows = served(host)
    assert got == expected(rows, tcp6=False, inbound_only=False)
    assert got[(47002, 4)] == 2 and len(got) > 4  # the client ends' ephemeral ports too


def test_real_inbound_only_judges_by_listener_address(host):
    """Listeners on specific addresses count only what they accepted: a client end bound
    to another address on a listener's port is outbound."""
    r = host.run(["ip", "addr", "add", "fd00::2/128", "dev", "lo", "nodad"])
    assert r.returncode == 0, r.stderr

    def listen(family, addr, port, v6only=None):
        sock = host.socket(family)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if v6only is not None:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
        sock.bind((addr, port))
        sock.listen(8)
        sock.settimeout(5)
        return sock

    def connect(listener, family, addr, port, bind_to=None):
        client = host.socket(family)
        client.settimeout(5)
        if bind_to is not None:
            client.bind(bind_to)
        client.connect((addr, port))
        host._sockets.append(listener.accept()[0])

    specific = listen(socket.AF_INET, "127.0.0.2", 8082)
    connect(specific, socket.AF_INET, "127.0.0.2", 8082, bind_to=("127.0.0.3", 8082))
    wildcard = listen(socket.AF_INET, "0.0.0.0", 8083)
    for _ in range(2):
        connect(wildcard, socket.AF_INET, "127.0.0.5", 8083)
    dual = listen(socket.AF_INET6, "::", 8084, v6only=0)
    connect(dual, socket.AF_INET, "127.0.0.1", 8084)
    connect(dual, socket.AF_INET6, "::1", 8084)
    specific6 = listen(socket.AF_INET6, "::1", 8085, v6only=1)
    connect(specific6, socket.AF_INET6, "::1", 8085, bind_to=("fd00::2", 8085))

    for args, want in (
            ([], None),
            (["--tcp.inbound-only"], {(8082, 4): 1, (8083, 4): 2, (PORT, 4): 1}),
            (["--tcp.inbound-only", "--tcp.scrape-tcp6"],
             {(8082, 4): 1, (8083, 4): 2, (8084, 4): 1, (8084, 6): 1, (8085, 6): 1, (PORT, 4): 1})):
        d = host.start_daemon(args)
        d.wait_port(PORT)
        got, rows = served(host)
        tcp6 = "--tcp.scrape-tcp6" in args
        assert got == expected(rows, tcp6=tcp6, inbound_only=bool(want)), args
        if want is None:
            assert got[(8082, 4)] == 2  # both ends of the connection on 127.0.0.x:8082
        else:
            assert got == want, args
        d.stop()


def test_prometheus_queries_both_versions_of_one_port(host, tmp_path):
    prometheus = need(PROMETHEUS)
    # A dual-stack listener with two IPv4 clients and one IPv6 client.
    host.open_connections(47080, 2, kind="mapped")
    listener = host.listen(47080, kind="mapped")
    host.connect(47080, "::1")
    host._sockets.append(listener.accept()[0])
    d = host.start_daemon(["--tcp.scrape-tcp6", "--tcp.port=47080"])
    d.wait_port(PORT)

    host.start_prometheus(prometheus, (
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: conn_tally\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{PORT}']\n"), tmp_path, PROM_PORT)

    def versions():
        result = prom_query(host, f'{METRIC}{{port="47080"}}')
        return {s["metric"]["tcp_version"]: s["value"][1] for s in result} if len(result) == 2 else None

    assert wait_until(versions, timeout=20, interval=0.2, what="both versions in Prometheus") == {"4": "2", "6": "1"}
    # Only the one port is served.
    assert prom_query(host, f'count({METRIC})')[0]["value"][1] == "2"
