"""The /metrics exposition of the running daemon, read by independent readers:
prometheus_client's text parser and `promtool check metrics` for the text format, the
Python protobuf runtime (our metrics.proto compiled by protoc) for delimited protobuf,
Python's zlib for gzip; with real connections in the namespace, an empty table and an
unreadable one."""

import importlib
import re
import shutil
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import harness
from harness import build_request, established_by_port, wait_until

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "src" / "prom" / "tools"))
from exposition_check import DELIMITED, read_varint  # noqa: E402

METRIC = "netstat_tcp_longterm_connections_total"
HELP = "TCP connections that are established for a minimal duration"
TEXT = "text/plain; version=0.0.4; charset=utf-8"
PORT = harness.DEFAULT_PORT
# The counts held open on IPv4 server ports (port 22 shows its real count like any port).
IPV4_SERVERS = {22: 4, 80: 1, 443: 2, 10000: 3}
IPV6_PORT, MAPPED_PORT = 8443, 8080
TABLE_HEADER = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                "timeout inode\n")
# The one lint promtool may report: the metric's name is fixed, and it is a gauge.
TOTAL_SUFFIX_LINT = f'{METRIC} non-counter metrics should not have "_total" suffix'


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    """One namespace for the module: IPv4, IPv6 and IPv4-mapped connections held open,
    and the daemon serving on its default port."""
    host = harness.Host(tmp_path_factory.mktemp("exposition"))
    try:
        for port, count in IPV4_SERVERS.items():
            host.open_connections(port, count)
        host.open_connections(IPV6_PORT, 2, kind="ipv6")
        host.open_connections(MAPPED_PORT, 2, kind="mapped")
        daemon = host.start_daemon()
        daemon.wait_port(PORT)
        yield host
    finally:
        host.close()


@pytest.fixture(scope="module")
def metrics_pb2(tmp_path_factory):
    """Our metrics.proto compiled for the Python protobuf runtime."""
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc not installed")
    out = tmp_path_factory.mktemp("metrics_pb2")
    proto = ROOT / "src" / "prom" / "metrics.proto"
    subprocess.run([protoc, "-I", str(proto.parent), "--python_out", str(out), str(proto)], check=True, timeout=30)
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("metrics_pb2")
    finally:
        sys.path.remove(str(out))


def scrape(host, headers=None):
    """GET /metrics on a new connection; returns the response and the ESTABLISHED
    count per local port of the IPv4 table while the request was open (the scrape's
    own connection, both ends, included)."""
    client = host.http_client(PORT)
    try:
        def counts():
            c = established_by_port(host.tcp_table())
            return c if c[PORT] == 1 else None
        expected = wait_until(counts, what="the scrape connection to be established")
        client.send(build_request("GET", "/metrics", headers))
        return client.read_response(), expected
    finally:
        client.close()


def check_samples(samples, expected):
    """samples: (port label, value) in body order."""
    ports = [port for port, _ in samples]
    assert ports == sorted(ports), "samples not ordered by the port's text"
    got = {int(port): value for port, value in samples}
    assert len(got) == len(samples)
    assert got == dict(expected)
    assert {p: got.get(p) for p in IPV4_SERVERS} == IPV4_SERVERS
    # Sockets in the IPv6 table never show, IPv4-mapped server ends included.
    assert IPV6_PORT not in got and MAPPED_PORT not in got


def text_samples(body: bytes):
    from prometheus_client.parser import text_string_to_metric_families
    families = list(text_string_to_metric_families(body.decode("utf-8")))
    assert [(f.name, f.type, f.documentation) for f in families] == [(METRIC, "gauge", HELP)]
    for s in families[0].samples:
        assert (s.name, sorted(s.labels), s.labels["tcp_version"], s.timestamp) == \
            (METRIC, ["port", "tcp_version"], "4", None)
    return [(s.labels["port"], s.value) for s in families[0].samples]


def gunzip_one_member(body: bytes) -> bytes:
    """The content of a body that must be exactly one complete gzip member."""
    assert body[:2] == b"\x1f\x8b"
    inflater = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
    content = inflater.decompress(body)
    assert inflater.eof and inflater.unused_data == b"", "truncated gzip stream or trailing bytes"
    return content


def test_text_body_read_by_prometheus_client_and_promtool(live):
    r, expected = scrape(live)
    assert r.status == 200
    assert r.header("Content-Type") == TEXT + "; escaping=underscores"
    assert r.header("Content-Encoding") is None
    check_samples(text_samples(r.body), expected)
    assert r.text.startswith(f"# HELP {METRIC} {HELP}\n# TYPE {METRIC} gauge\n")

    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool not installed")
    done = subprocess.run([promtool, "check", "metrics"], input=r.body, capture_output=True, timeout=30)
    complaints = (done.stdout + done.stderr).decode().splitlines()
    # Status 1 with "error while linting" means the text did not parse; 3 is lint only.
    assert done.returncode in (0, 3) and set(complaints) <= {TOTAL_SUFFIX_LINT}, complaints


def test_concurrent_scrapes_each_get_whole_counts(live):
    """Scrapes that arrive together share table reads; each still gets every count whole."""
    clients = [live.http_client(PORT) for _ in range(8)]
    try:
        def counts():
            c = established_by_port(live.tcp_table())
            return c if c[PORT] == len(clients) else None
        expected = wait_until(counts, what="the scrape connections to be established")
        # Kept alive, so every read of the table holds all of them.
        for client in clients:
            client.send(build_request("GET", "/metrics", {"Connection": "keep-alive"}))
        for client in clients:
            r = client.read_response(timeout=30)
            assert r.status == 200
            check_samples(text_samples(r.body), expected)
    finally:
        for client in clients:
            client.close()


def test_delimited_protobuf_decoded_by_protobuf_runtime(live, metrics_pb2):
    r, expected = scrape(live, {"Accept": DELIMITED})
    assert r.status == 200
    assert r.header("Content-Type") == DELIMITED + "; escaping=underscores"
    families, pos = [], 0
    while pos < len(r.body):
        size, pos = read_varint(r.body, pos)
        assert pos + size <= len(r.body)
        families.append(metrics_pb2.MetricFamily.FromString(r.body[pos:pos + size]))
        pos += size
    assert [(f.name, f.help, f.type) for f in families] == [(METRIC, HELP, metrics_pb2.GAUGE)]
    samples = []
    for m in families[0].metric:
        labels = [(label.name, label.value) for label in m.label]
        assert [name for name, _ in labels] == ["port", "tcp_version"] and labels[1][1] == "4"
        assert m.HasField("gauge") and not m.HasField("counter") and m.timestamp_ms == 0
        samples.append((labels[0][1], m.gauge.value))
    check_samples(samples, expected)


ACCEPT_CASES = [
    # Accept, Accept-Encoding, Content-Type, gzip
    (None, "gzip", TEXT + "; escaping=underscores", True),
    (None, "gzip, deflate, br", TEXT + "; escaping=underscores", True),
    ("application/openmetrics-text; version=1.0.0; q=0.6; escaping=allow-utf-8, text/plain; version=0.0.4; q=0.3",
     None, TEXT + "; escaping=allow-utf-8", False),
]


@pytest.mark.parametrize("accept, accept_encoding, content_type, gzipped", ACCEPT_CASES)
def test_negotiated_text_body(live, accept, accept_encoding, content_type, gzipped):
    headers = {k: v for k, v in (("Accept", accept), ("Accept-Encoding", accept_encoding)) if v is not None}
    r, expected = scrape(live, headers)
    assert r.status == 200
    assert r.header("Content-Type") == content_type
    assert r.header_all("Content-Encoding") == (["gzip"] if gzipped else [])
    check_samples(text_samples(gunzip_one_member(r.body) if gzipped else r.body), expected)


@pytest.mark.parametrize("proc_net, error_logged", [
    ({"tcp": TABLE_HEADER, "tcp6": None}, False),  # no connection at all
    ({"tcp": None, "tcp6": None}, True),           # /proc/net/tcp missing
], ids=["header-only", "unreadable"])
def test_no_samples_gives_empty_body(host, proc_net, error_logged):
    daemon = host.start_daemon(proc_net=proc_net)
    daemon.wait_port(PORT)
    for accept in (None, DELIMITED):
        headers = {"Accept": accept} if accept else {}
        r = host.request(PORT, "/metrics", headers=headers)
        assert (r.status, r.header("Content-Encoding"), r.body) == (200, None, b"")
        assert r.header("Content-Type") == (accept or TEXT) + "; escaping=underscores"
    r = host.request(PORT, "/metrics", headers={"Accept-Encoding": "gzip"})
    assert (r.status, r.header("Content-Encoding")) == (200, "gzip")
    assert gunzip_one_member(r.body) == b""

    line = re.compile(r"^\[ERROR\] \S+  (?:\[[^\]]+\])?:  获取 TCP 连接失败: (.*)$", re.M)
    if error_logged:
        # One error line per scrape (three), naming the file.
        def errors():
            found = line.findall(daemon.log())
            return found if len(found) >= 3 else None
        found = wait_until(errors, what="an error line per scrape")
        assert len(found) == 3 and all("/proc/net/tcp" in e for e in found), found
    else:
        assert "获取 TCP 连接失败" not in daemon.log()
