"""Clients that hold the web layer without breaking a rule of HTTP: thousands that pipeline
requests and never read a reply, TLS records begun and never finished, plain HTTP on the
TLS port that comes in pieces; and the replies the HTTP layer gives itself counted with
the others. Plain and TLS alike: the two differ only in what carries the bytes."""

import os
import select
import socket
import ssl
import time

import pytest

from harness import parse_response, wait_until
from test_abuse import _raise_open_file_limit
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
