"""Clients that hold the web layer without breaking a rule of HTTP: thousands that pipeline
requests and never read a reply, TLS records begun and never finished, plain HTTP on the
TLS port that comes in pieces, connections held idle up to the connection limit or past
the idle limit, large client certificates nobody verifies; and the replies the HTTP
layer gives itself counted with the others. Plain and TLS alike: the two differ only in
what carries the bytes."""

import os
import select
import socket
import ssl
import subprocess
import time

import pytest

from harness import parse_response, wait_until
from test_abuse import _raise_open_file_limit, rss_kib
from test_self_metrics import key, samples
from test_tls import TLS, WEB_CONFIG, WEB_DIR, certs  # noqa: F401 (certs is a fixture)

PORT = 9669
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
LANDING = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
# The daemon's limit on a request's time from its first byte, and on each write.
REQUEST_TIMEOUT = 10.0
PLAIN_ON_TLS = b"Client sent an HTTP request to an HTTPS server.\n"


def start(host, certs, tls: bool, args=()):
    if not tls:
        d = host.start_daemon(list(args))
    else:
        files = {WEB_CONFIG: TLS}
        for name in ("server.crt", "server.key"):
            files[f"{WEB_DIR}/{name}"] = (certs / name).read_bytes()
        d = host.start_daemon(["--web.config.file", WEB_CONFIG, *args], files=files)
    d.wait_port(PORT)
    return d


def client_context() -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def get(host, tls: bool, path: str = "/healthz", timeout: float = 5.0):
    """One GET on a new connection: the parsed reply."""
    def once():
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        try:
            if tls:
                sock = client_context().wrap_socket(sock)
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
            return parse_response(data, eof=True)[0]
        finally:
            sock.close()
    return host.in_netns(once, timeout=timeout + 1)


def closed(sock: socket.socket) -> bool:
    """Whether the daemon has closed or reset the connection (whatever is still unread)."""
    poller = select.poll()
    poller.register(sock.fileno(), select.POLLRDHUP)
    return any(events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, events in poller.poll(0))


# -- clients that never read ---------------------------------------------------

def stall(host, count: int, tls: bool, requests: int, request: bytes = LANDING) -> list:
    """count connections whose receive buffers are as small as the kernel allows, each
    sending `requests` pipelined `request` (as much of them as the sockets take without
    waiting) and reading nothing."""
    socks = []
    pipeline = request * requests
    context = client_context() if tls else None

    def make():
        deadline = time.monotonic() + 120
        for _ in range(count):
            if time.monotonic() > deadline:
                raise TimeoutError(f"{len(socks)} of {count} connections made")
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.settimeout(10)
            s.connect(("127.0.0.1", PORT))
            if context is not None:
                s = context.wrap_socket(s)
            socks.append(s)
            s.setblocking(False)
            sent = 0
            while sent < len(pipeline):
                try:
                    sent += s.send(pipeline[sent:sent + 16384])
                except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    break
        return socks

    try:
        return host.in_netns(make, timeout=150)
    except BaseException:
        for s in socks:
            s.close()
        raise


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_clients_that_pipeline_and_never_read_deny_nobody(host, certs, tls):
    """2,000 connections pipeline requests for the landing page and never read: their
    replies stall once the kernel's buffers are full, and what their requests took of the
    daemon's request memory (24 MiB, 16 KiB a request) is given back before the replies
    wait, so scrapes are still answered; a reply not written within the request time
    limit closes its connection."""
    count = 2000
    _raise_open_file_limit(count + 1000)
    d = start(host, certs, tls)
    socks = stall(host, count, tls, requests=400)
    try:
        began = time.monotonic()
        # Scrapes and probes, on new connections, while every stalled reply waits.
        for path in ("/metrics", "/healthz", "/metrics"):
            r = get(host, tls, path)
            assert r is not None and r.status == 200, (path, r and r.raw[:200])
        assert time.monotonic() - began < REQUEST_TIMEOUT - 2, "took too long to tell"
        # Every stalled connection is closed once its write has waited the time limit.
        wait_until(lambda: all(closed(s) for s in socks), timeout=REQUEST_TIMEOUT + 20, interval=0.5,
                   what="every stalled connection to be closed")
        assert get(host, tls).status == 200
    finally:
        for s in socks:
            s.close()
    assert d.running, d.describe()


# -- TLS records that never end ------------------------------------------------

UNFINISHED = [
    # bytes written past the TLS layer after the handshake
    pytest.param(b"\x17\x03\x03\x40\x00", id="record-header"),
    pytest.param(b"\x17\x03\x03\x00\x40" + b"x" * 20, id="part-of-a-record"),
    pytest.param(b"\x16\x03\x03\x00\x20\x18", id="handshake-message-begun"),
]


def test_an_unfinished_tls_record_is_timed_out(host, certs):
    """After the handshake, bytes of a record that never ends start the request time
    limit like a plain request's first byte: past it the connection is closed (no 408 can
    be sent inside a broken record). A connection that sends nothing stays open."""
    d = start(host, certs, tls=True)
    context = client_context()

    def connect():
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        return context.wrap_socket(s)

    broken, idle = [], host.in_netns(connect)
    try:
        for param in UNFINISHED:
            for _ in range(10):
                s = host.in_netns(connect)
                broken.append(s)
                os.write(s.fileno(), param.values[0])  # past the TLS layer, on its descriptor
        sent = time.monotonic()
        wait_until(lambda: all(closed(s) for s in broken), timeout=REQUEST_TIMEOUT + 5, interval=0.25,
                   what="every connection with an unfinished record to be closed")
        assert time.monotonic() - sent > REQUEST_TIMEOUT - 1
        # The idle one was not timed: it is served now.
        assert not closed(idle)
        idle.sendall(HEALTHZ)
        data = b""
        while b"\r\n\r\n" not in data:
            data += idle.recv(4096)
        assert data.startswith(b"HTTP/1.1 200 OK\r\n"), data
    finally:
        for s in broken + [idle]:
            s.close()
    assert d.running, d.describe()


def test_plain_http_in_pieces_on_the_tls_port_gets_400(host, certs):
    """A plain request that arrives in several pieces, the rest after the 400 went out,
    still gets the 400 and a clean close, never a reset."""
    d = start(host, certs, tls=True)
    for pieces in ([b"GET /healthz HTTP/1.1\r\n", b"Host: x\r\n", b"\r\n"],
                   [b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", b"a" * 100000]):
        client = host.http_client(PORT)
        client.send(pieces[0])
        # The reply to the first piece has come before the rest is sent.
        poller = select.poll()
        poller.register(client.sock.fileno(), select.POLLIN)
        assert poller.poll(5000)
        for piece in pieces[1:]:
            client.send(piece)
        client.sock.shutdown(socket.SHUT_WR)
        data = b""
        client.sock.settimeout(5)
        while chunk := client.sock.recv(65536):  # a reset raises here
            data += chunk
        client.close()
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n") and body == PLAIN_ON_TLS, data
    assert d.running, d.describe()


# -- the HTTP layer's own replies, counted -------------------------------------

def test_the_http_layers_own_replies_are_counted(host, certs):
    """Replies the HTTP layer gives itself count in conn_tally_http_requests_total: under
    the route of the request's path once its request line was read, else under "other"."""
    d = start(host, certs, tls=False, args=["--web.exporter-metrics"])
    cases = [
        # raw request, status, handler
        (b"hello\r\n\r\n", 400, "other"),
        (b"GET /healthz HTTP/2.0\r\n\r\n", 505, "other"),
        (b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", 431, "healthz"),
        (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413, "metrics"),
        (b"GET /healthz HTTP/1.1\r\n\r\n", 400, "healthz"),  # no Host
    ]
    for raw, status, _ in cases:
        client = host.http_client(PORT)
        try:
            client.send(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = client.read_response()
        client.close()
        assert r.status == status, (raw[:40], r.raw[:100])
    values = samples(get(host, False, "/metrics").body.decode())
    for handler, code, n in (("other", 400, 1), ("healthz", 400, 1), ("other", 505, 1), ("healthz", 431, 1),
                             ("metrics", 413, 1)):
        assert values.get(key("conn_tally_http_requests_total", handler=handler, code=code)) == n, (handler, code)
    assert d.running, d.describe()


# -- connections held -----------------------------------------------------------

def read_reply(sock, timeout: float = 5.0):
    """The first reply on a kept-alive connection (plain or TLS)."""
    sock.settimeout(timeout)
    data = b""
    while True:
        parsed = parse_response(data, eof=False) if b"\r\n\r\n" in data else None
        if parsed is not None:
            return parsed[0]
        chunk = sock.recv(65536)
        if not chunk:
            return parse_response(data, eof=True)[0]
        data += chunk


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_clients_holding_every_connection_never_keep_a_scraper_out(host, certs, tls):
    """At --web.max-connections, held connections (kept alive and idle, or stalled behind
    replies their clients never read) make room for new ones: each new connection closes
    the least recently active one, and scrapes and probes are answered meanwhile."""
    limit = 120
    _raise_open_file_limit(limit + 1000)
    d = start(host, certs, tls, args=[f"--web.max-connections={limit}"])
    context = client_context() if tls else None

    def kept_alive(paths):
        """A connection per path, each kept open after its reply: the reply statuses."""
        socks, statuses = [], []
        for path in paths:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            if context is not None:
                s = context.wrap_socket(s)
            socks.append(s)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            statuses.append(read_reply(s).status)
        return socks, statuses

    stalled = stall(host, limit // 2, tls, requests=400)
    idle, statuses = host.in_netns(lambda: kept_alive(["/healthz"] * (limit - limit // 2)), timeout=60)
    held = stalled + idle
    try:
        assert set(statuses) == {200}
        # New clients, kept alive too, so that each takes a place, and one-off ones.
        new, statuses = host.in_netns(lambda: kept_alive(["/metrics", "/healthz", "/metrics", "/healthz"]))
        held += new
        assert statuses == [200] * 4
        for path in ("/metrics", "/healthz"):
            r = get(host, tls, path)
            assert r is not None and r.status == 200, (path, r and r.raw[:200])
        # Each new connection kept open took one held one's place (none of them was refused).
        wait_until(lambda: sum(closed(s) for s in held) >= len(new), timeout=5, interval=0.05,
                   what=f"{len(new)} held connections to be closed")
        # The least recently active went: stalled ones, never the new ones.
        assert not any(closed(s) for s in new)
        assert sum(closed(s) for s in stalled) >= len(new) // 2
    finally:
        for s in held:
            s.close()
    assert d.running, d.describe()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_kept_alive_connection_idle_past_the_idle_limit_is_closed(host, certs, tls):
    """--web.idle-timeout closes a connection that waits that long for its next request;
    one that keeps asking within the limit stays open."""
    d = start(host, certs, tls, args=["--web.idle-timeout=1s"])
    context = client_context() if tls else None

    def scenario():
        socks = []
        for _ in range(2):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            socks.append(context.wrap_socket(s) if context is not None else s)
        idle, steady = socks
        try:
            for s in socks:
                s.sendall(HEALTHZ)
                assert read_reply(s).status == 200
            since = time.monotonic()
            while not closed(idle):
                assert time.monotonic() - since < 10, "the idle connection was not closed"
                steady.sendall(HEALTHZ)
                assert read_reply(steady).status == 200
                time.sleep(0.2)  # the pace of the steady client, well within the limit
            waited = time.monotonic() - since
            steady.sendall(HEALTHZ)
            assert read_reply(steady).status == 200
            return waited
        finally:
            for s in socks:
                s.close()

    waited = host.in_netns(scenario, timeout=20)
    assert 0.9 <= waited, waited
    assert d.running, d.describe()


def make_large_certificate(directory, kib: int) -> None:
    """big.crt and big.key: a self-signed client certificate carrying a private extension
    of `kib` KiB."""
    filler = os.urandom(kib * 1024).hex()
    (directory / "big.cnf").write_text(
        "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n[dn]\nCN = big\n"
        f"[ext]\n1.3.6.1.4.1.55555.1 = ASN1:FORMAT:HEX,OCTETSTRING:{filler}\n")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-config", "big.cnf", "-keyout", "big.key", "-out", "big.crt"],
                   cwd=directory, check=True, capture_output=True, timeout=60)


def test_client_certificates_that_nobody_verifies_are_bounded(host, certs, tmp_path):
    """Under RequireAnyClientCert anyone's certificate is taken unverified: 2,500 TLS 1.2
    connections presenting a 60 KB one, then held idle, leave the daemon's resident set
    within 64 MiB of what it was (the daemon takes a client chain of at most 16 KiB); a
    client certificate of the usual size is still taken."""
    count = 2500
    _raise_open_file_limit(count + 1000)
    make_large_certificate(tmp_path, 60)
    files = {WEB_CONFIG: TLS + "  client_auth_type: RequireAnyClientCert\n"}
    for name in ("server.crt", "server.key"):
        files[f"{WEB_DIR}/{name}"] = (certs / name).read_bytes()
    d = host.start_daemon(["--web.config.file", WEB_CONFIG], files=files)
    d.wait_port(PORT)

    def context(cert: str, key: str) -> ssl.SSLContext:
        c = client_context()
        c.minimum_version = c.maximum_version = ssl.TLSVersion.TLSv1_2
        c.load_cert_chain(cert, key)
        return c

    usual = context(str(certs / "client.crt"), str(certs / "client.key"))
    big = context(str(tmp_path / "big.crt"), str(tmp_path / "big.key"))

    def healthz(c: ssl.SSLContext) -> int:
        with c.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=5)) as s:
            s.sendall(HEALTHZ)
            return read_reply(s).status

    assert host.in_netns(lambda: healthz(usual)) == 200
    before = rss_kib(d.pid)
    held = []

    def grown_kib() -> int:
        return rss_kib(d.pid) - before

    def present():
        deadline = time.monotonic() + 120
        for i in range(count):
            assert time.monotonic() < deadline, f"{i} of {count} connections made"
            # Checked as it grows: past the bound there is no need to go on.
            if i % 100 == 0:
                assert grown_kib() <= 64 * 1024, f"resident set grew by {grown_kib()} KiB after {i} connections"
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            try:
                held.append(big.wrap_socket(s))  # a finished handshake: held, idle
            except (ssl.SSLError, OSError):
                s.close()  # refused
    try:
        host.in_netns(present, timeout=150)
        assert grown_kib() <= 64 * 1024, f"resident set grew by {grown_kib()} KiB with {len(held)} connections held"
        assert host.in_netns(lambda: healthz(usual)) == 200
    finally:
        for s in held:
            s.close()
    assert d.running, d.describe()
