"""How the daemon reads requests and frames replies, plain and over TLS: Transfer-Encoding
and Host by the HTTP/1.1 message rules, a reply to every request (a redirect too long for a
header field included), the configured header fields on every reply the server writes,
no body for HEAD, a cap on the fields of one request and a bound on what all requests
being read hold together. No client may make the daemon write a warning or an error to
its log."""

import base64
import select
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from harness import HttpClient, build_request, parse_log, parse_response

PORT = 9669
HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'
WEB_DIR = "/etc/vexa-exporter/web"
WEB_CONFIG = f"{WEB_DIR}/web.yml"
HEADERS = "http_server_config:\n  headers:\n    X-Frame-Options: deny\n    Content-Security-Policy: default-src 'none'\n"
TLS = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
# "s3cret" at bcrypt cost 4 (cheap, so that tests stay fast).
USERS = "basic_auth_users:\n  prometheus: $2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG\n"
AUTHORIZATION = "Basic " + base64.b64encode(b"prometheus:s3cret").decode()
MIB = 1 << 20


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed")
    d = tmp_path_factory.mktemp("cert")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "365", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.crt"],
                   cwd=d, check=True, capture_output=True, timeout=30)
    return d


class Served:
    """A daemon with configured header fields, reached plain or over TLS."""

    def __init__(self, host, daemon, tls: bool):
        self.host, self.daemon, self.tls = host, daemon, tls

    def client(self, timeout: float = 5.0) -> HttpClient:
        sock = self.host.connect(PORT, timeout=timeout)
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock)
        return HttpClient(sock)

    def exchange(self, data: bytes, timeout: float = 5.0) -> tuple[list, bytes]:
        """Sends data on a new connection and reads until the daemon closes it: (every
        response in order, every byte received). HEAD replies are told apart by `data`."""
        client = self.client(timeout)
        try:
            raw = client.send_while_reading(data, timeout=timeout)
        finally:
            client.close()
        return responses(raw, data), raw


def start(host, certificate, web_config: str):
    files = {WEB_CONFIG: web_config}
    for name in ("server.crt", "server.key"):
        files[f"{WEB_DIR}/{name}"] = (certificate / name).read_bytes()
    d = host.start_daemon(["--web.config.file", WEB_CONFIG], files=files)
    d.wait_port(PORT)
    return d


def assert_quiet_log(daemon):
    loud = [r for r in parse_log(daemon.log()) if r.level in ("PANIC", "FATAL", "ERROR", "WARNING")]
    assert not loud, loud


@pytest.fixture(params=["plain", "tls"])
def served(request, host, certificate):
    tls = request.param == "tls"
    d = start(host, certificate, (TLS if tls else "") + HEADERS)
    yield Served(host, d, tls)
    assert d.running, d.describe()
    assert_quiet_log(d)
    assert d.stop() == 0, d.describe()


def responses(raw: bytes, sent: bytes) -> list:
    """The responses in raw, one per request line in sent (HEAD ones without a body)."""
    methods = [line.split(b" ", 1)[0] for line in sent.split(b"\r\n") if b" HTTP/" in line]
    out = []
    while raw:
        head = bool(methods) and methods[len(out) % len(methods)] == b"HEAD"
        parsed = parse_response(raw, head=head, eof=True)
        if parsed is None:
            break
        out.append(parsed[0])
        raw = raw[parsed[1]:]
    return out


def assert_configured_headers(r):
    assert r.header("X-Frame-Options") == "deny", r.raw[:300]
    assert r.header("Content-Security-Policy") == "default-src 'none'", r.raw[:300]


FOLLOW_UP = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
SMUGGLED = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"


def chunked(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


# -- Transfer-Encoding -----------------------------------------------------------

FRAMING = [
    # request head (without its final empty line), body, status, connection kept open
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked", chunked(SMUGGLED), 400, False,
                 id="unknown-coding"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", SMUGGLED, 400, False, id="gzip"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity", chunked(SMUGGLED), 400,
                 False, id="chunked-not-last"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ", SMUGGLED, 400, False, id="empty"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip",
                 chunked(SMUGGLED), 400, False, id="gzip-after-chunked"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 32", SMUGGLED, 400,
                 False, id="gzip-with-length"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 32\r\nTransfer-Encoding: gzip", SMUGGLED, 400,
                 False, id="length-then-gzip"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 37",
                 chunked(SMUGGLED), None, False, id="chunked-with-length"),
    pytest.param("POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked", chunked(SMUGGLED),
                 200, False, id="http10-chunked"),
    pytest.param("POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip", SMUGGLED, 400, False,
                 id="http10-gzip"),
    # Codings the body reader cannot parse, though "chunked" comes last: refused, never read
    # as a request without a body whose chunks follow as the next request.
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip;q=1, chunked", chunked(SMUGGLED), 400,
                 False, id="coding-parameter-then-chunked"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x/y, chunked", chunked(SMUGGLED), 400,
                 False, id="not-a-token-then-chunked"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, Chunked", chunked(SMUGGLED), 200,
                 True, id="chunked-last"),
    pytest.param("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
                 chunked(SMUGGLED), 200, True, id="chunked-last-field"),
]


@pytest.mark.parametrize("head, body, status, kept", FRAMING)
def test_transfer_encoding_decides_the_body_or_ends_the_connection(served, head, body, status, kept):
    """A body is never read as the next request: the request is read by its final coding,
    chunked, or refused; after a doubtful framing the connection closes after the reply."""
    sent = head.encode() + b"\r\n\r\n" + body + FOLLOW_UP
    got, raw = served.exchange(sent)
    assert got, raw
    first = got[0]
    if status is not None:
        assert first.status == status, raw[:300]
    assert_configured_headers(first)
    if kept:
        assert [r.status for r in got] == [status, 200], raw[:500]
        assert got[1].body == HEALTHZ
    else:
        assert len(got) == 1, raw[:500]
        # HTTP/1.0 closes unless kept alive, so a closing 1.0 reply need not say so.
        assert first.header("Connection") == "close" or first.version == "HTTP/1.0", raw[:300]


# -- trailer fields ------------------------------------------------------------------

TRAILERS = [
    # trailer field, whether the head carries the password
    pytest.param(f"Authorization: {AUTHORIZATION}", False, id="authorization"),
    pytest.param("Host: other", True, id="host"),
    pytest.param("Content-Length: 5", True, id="content-length"),
    pytest.param("Transfer-Encoding: chunked", True, id="transfer-encoding"),
    pytest.param("X-Checksum: 1", True, id="other"),
]


@pytest.mark.parametrize("transport", ["plain", "tls"])
@pytest.mark.parametrize("trailer, authorized", TRAILERS)
def test_trailer_fields_are_never_request_fields(host, certificate, transport, trailer, authorized):
    """A request with trailer fields is refused: a trailer Authorization never passes the
    password check, a trailer Host or framing field never counts."""
    tls = transport == "tls"
    d = start(host, certificate, (TLS if tls else "") + USERS)
    served = Served(host, d, tls)
    head = "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
    if authorized:
        head += f"Authorization: {AUTHORIZATION}\r\n"
    sent = head.encode() + b"\r\n0\r\n" + trailer.encode() + b"\r\n\r\n" + FOLLOW_UP
    got, raw = served.exchange(sent)
    assert [r.status for r in got] == [400], raw[:500]
    assert got[0].header("Connection") == "close", raw[:300]
    # Without trailers the same request passes, or is refused for the password alone.
    client = served.client()
    client.send(head.encode() + b"\r\n0\r\n\r\n")
    assert client.read_response().status == (200 if authorized else 401)
    client.close()
    assert d.running
    assert d.stop() == 0, d.describe()


# -- Host ----------------------------------------------------------------------

HOSTS = [
    # version, Host field lines, status
    ("HTTP/1.1", [], 400),
    ("HTTP/1.1", ["localhost", "localhost"], 400),
    ("HTTP/1.1", ["a b"], 400),
    ("HTTP/1.1", ["a/b"], 400),
    ("HTTP/1.1", ["user@a"], 400),
    ("HTTP/1.1", ["[::1"], 400),
    ("HTTP/1.1", ["::1"], 400),
    ("HTTP/1.1", ["a:b"], 400),
    ("HTTP/1.1", ["a:1:2"], 400),
    ("HTTP/1.1", ["a?b"], 400),
    ("HTTP/1.1", ["%zz"], 400),
    ("HTTP/1.1", ["localhost"], 200),
    ("HTTP/1.1", ["127.0.0.1:9669"], 200),
    ("HTTP/1.1", ["[::1]:9669"], 200),
    ("HTTP/1.1", ["[fe80::1%25eth0]"], 400),
    ("HTTP/1.1", ["Example.COM:"], 200),
    ("HTTP/1.1", ["a-b.c_d~e!$&'()*+,;=%41"], 200),
    ("HTTP/1.1", [""], 200),
    ("HTTP/1.0", [], 200),
    ("HTTP/1.0", ["localhost"], 200),
    ("HTTP/1.0", ["a", "b"], 400),
    ("HTTP/1.0", ["a b"], 400),
]


def test_host_field(served):
    for version, hosts, status in HOSTS:
        sent = (f"GET /healthz {version}\r\n" + "".join(f"Host: {h}\r\n" for h in hosts)
                + "Connection: close\r\n\r\n").encode()
        got, raw = served.exchange(sent)
        assert len(got) == 1 and got[0].status == status, (version, hosts, raw[:300])
        assert_configured_headers(got[0])
    # An absolute-form target does not stand in for the field.
    got, raw = served.exchange(b"GET http://localhost/healthz HTTP/1.1\r\nConnection: close\r\n\r\n")
    assert got[0].status == 400, raw[:300]


# -- replies to every request ---------------------------------------------------

def test_redirect_that_does_not_fit_a_header_field_gets_414(served):
    # A Location of 60,000 bytes fits a header field; one of 70,000 does not.
    long_query = "q" * 70_000
    cases = [
        # method, target, status, Location
        ("GET", "//" + "a" * 60_000, 301, "/" + "a" * 60_000),
        ("GET", "/x/../healthz?" + "q" * 60_000, 301, "/healthz?" + "q" * 60_000),
        ("GET", "//" + "a" * 70_000, 414, None),
        ("HEAD", "//" + "a" * 70_000, 414, None),
        ("GET", "/x/../healthz?" + long_query, 414, None),
        ("POST", "/./" + "a" * 200_000, 414, None),
    ]
    for method, target, status, location in cases:
        sent = build_request(method, target)
        got, raw = served.exchange(sent)
        assert len(got) == 1 and got[0].status == status, (method, target[:20], raw[:300])
        r = got[0]
        assert r.header("Location") == location
        assert_configured_headers(r)
        if method == "HEAD":
            assert raw.endswith(b"\r\n\r\n") and raw.count(b"HTTP/1.1 ") == 1, raw[:300]
    # Over and over: still answered, and the log stays quiet (checked at teardown).
    client = served.client()
    for _ in range(20):
        client.send(build_request("GET", "//" + "b" * 70_000, {"Connection": "keep-alive"}))
        assert client.read_response().status == 414
    client.close()


# -- the configured fields on every reply, HEAD without a body -------------------

def _oversized_head(method: bytes) -> bytes:
    return method + b" /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (MIB + 8192) + b"\r\n\r\n"


ERROR_REPLIES = [
    # request bytes, status
    pytest.param(b"\x00\x01 garbage\r\n\r\n", 400, id="garbage"),
    pytest.param(b"GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n", 505, id="version"),
    pytest.param(b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", 413, id="body"),
    pytest.param(b"HEAD /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", 413, id="head-body"),
    pytest.param(_oversized_head(b"GET"), 431, id="header"),
    pytest.param(_oversized_head(b"HEAD"), 431, id="head-header"),
    pytest.param(b"HEAD /healthz HTTP/1.1\r\n\r\n", 400, id="head-no-host"),
    pytest.param(b"HEAD /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400, id="head-framing"),
    pytest.param(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, id="options"),
    pytest.param(b"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, id="not-found"),
]


@pytest.mark.parametrize("sent, status", ERROR_REPLIES)
def test_every_reply_carries_the_configured_fields(served, sent, status):
    got, raw = served.exchange(sent, timeout=10)
    assert got and got[0].status == status, raw[:300]
    assert_configured_headers(got[0])
    if sent.startswith(b"HEAD "):
        assert raw.endswith(b"\r\n\r\n") and raw.count(b"HTTP/1.1 ") == 1, raw[:300]


def test_request_time_limit_reply_carries_the_configured_fields(served):
    client = served.client(timeout=15)
    client.send(b"HEAD /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
    raw = client.read_until_closed(timeout=15)
    client.close()
    got = responses(raw, b"HEAD / HTTP/1.1\r\n")
    assert len(got) == 1 and got[0].status == 408, raw[:300]
    assert_configured_headers(got[0])
    assert raw.endswith(b"\r\n\r\n"), raw


# -- memory bounds ---------------------------------------------------------------

def test_fields_beyond_the_cap_get_431(served):
    # Prometheus sends fewer than ten fields; a hundred pass, a thousand do not.
    for count, status in [(90, 200), (1000, 431), (200_000, 431)]:
        sent = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * count + b"Connection: close\r\n\r\n"
        got, raw = served.exchange(sent, timeout=10)
        assert got and got[0].status == status, (count, raw[:300])
        assert_configured_headers(got[0])


def vm_hwm_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def _worst_heads(shape: str, authorization: str) -> bytes:
    """A request head of just under 1 MiB, without its final empty line."""
    head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
    if authorization:
        head += f"Authorization: {authorization}\r\n".encode()
    room = MIB - len(head) - 64
    if shape == "tiny-fields":
        return head + b"a:b\r\n" * (room // 5)
    return head + b"X-Big: " + b"a" * room + b"\r\n"


@pytest.mark.parametrize("auth", ["plain", "basic-auth"])
@pytest.mark.parametrize("shape", ["tiny-fields", "one-field"])
def test_requests_being_read_hold_bounded_memory(host, certificate, shape, auth):
    """A hundred worst-shape requests of 1 MiB, sent slowly so that they are all being read
    at once: the daemon's peak resident memory stays under 64 MiB, every one of them gets a
    reply, and scrapes are answered meanwhile."""
    d = start(host, certificate, HEADERS + (USERS if auth == "basic-auth" else ""))
    credentials = {"Authorization": AUTHORIZATION} if auth == "basic-auth" else {}
    head = _worst_heads(shape, AUTHORIZATION if auth == "basic-auth" else "")
    step = 64 * 1024
    pieces = [head[i:i + step] for i in range(0, len(head), step)] + [b"Connection: close\r\n\r\n"]
    clients = [host.connect(PORT, timeout=10) for _ in range(100)]
    sent = [0] * len(clients)  # pieces sent on each
    replies: dict[int, bytes] = {}
    deadline = time.monotonic() + 60
    while len(replies) < len(clients) and time.monotonic() < deadline:
        for i, sock in enumerate(clients):
            if i in replies:
                continue
            readable, _, _ = select.select([sock], [], [], 0)
            if readable:
                replies[i] = _read_all(sock)
            elif sent[i] < len(pieces):
                try:
                    sock.sendall(pieces[sent[i]])
                    sent[i] += 1
                except OSError:
                    replies[i] = _read_all(sock)
        if all(n == len(pieces) for n in sent):
            time.sleep(0.2)
        scrape_started = time.monotonic()
        r = host.request(PORT, "/metrics", headers=credentials, timeout=5)
        assert r.status == 200 and time.monotonic() - scrape_started < 1.0, r.raw[:200]
        assert_configured_headers(r)
    for sock in clients:
        sock.close()
    assert len(replies) == len(clients), f"{len(clients) - len(replies)} requests got no reply"
    allowed = {"tiny-fields": {431, 503}, "one-field": {200, 503}}[shape]
    statuses = {}
    for raw in replies.values():
        parsed = parse_response(raw, eof=True)
        assert parsed is not None, raw[:200]
        statuses[parsed[0].status] = statuses.get(parsed[0].status, 0) + 1
        assert parsed[0].status in allowed, raw[:300]
        assert_configured_headers(parsed[0])
    peak = vm_hwm_kib(d.pid)
    assert peak <= 64 * 1024, f"VmHWM {peak} KiB; replies {statuses}"
    assert d.running, d.describe()
    assert_quiet_log(d)
    assert d.stop() == 0


def _read_all(sock) -> bytes:
    data = b""
    sock.settimeout(10)
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data
