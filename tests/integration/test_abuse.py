"""Bad HTTP input against the running daemon: malformed request lines and header blocks,
oversized heads, bodies where none belong, pipelining, an HTTP/2 preface, requests that
never finish, ten thousand idle connections and clients that trickle their requests.
Every case must end in a clean reply (or a quiet close) for that client alone: the daemon
keeps running and keeps answering everybody else."""

import os
import resource
import select
import socket
import threading
import time

import pytest

from harness import build_request, parse_response, wait_until

PORT = 9669
HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'
KEEP_ALIVE = {"Connection": "keep-alive"}
# The daemon's limit on the time from a request's first byte to its last.
REQUEST_TIMEOUT = 10.0


@pytest.fixture
def daemon(host):
    d = host.start_daemon()
    d.wait_port(PORT)
    yield d
    assert d.running, d.describe()
    assert d.stop() == 0, d.describe()


def check_serving(host):
    r = host.request(PORT, "/healthz")
    assert (r.status, r.body) == (200, HEALTHZ)


def exchange(host, data: bytes, timeout: float = 5.0):
    """Sends data on a new connection and reads until the daemon closes it: (first
    response or None, every byte received)."""
    client = host.http_client(PORT, timeout=timeout)
    try:
        try:
            client.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before all of it was sent; the reply may still be there
        raw = client.read_until_closed(timeout=timeout)
    finally:
        client.close()
    parsed = parse_response(raw, eof=True) if raw else None
    return (parsed[0] if parsed else None), raw


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


# -- malformed requests --------------------------------------------------------

BIG = b"a" * (1 << 20)

MALFORMED = [
    # request bytes, status of the reply (None: closed without one)
    pytest.param(b"\x00\x01\x02\xff garbage\r\n\r\n", 400, id="binary-garbage"),
    pytest.param(b"hello\r\n\r\n", 400, id="one-word"),
    pytest.param(b"GET /healthz\r\n\r\n", 400, id="no-version"),
    pytest.param(b"GET\r\n\r\n", 400, id="method-only"),
    pytest.param(b"GET  /healthz HTTP/1.1\r\n\r\n", 400, id="two-spaces"),
    pytest.param(b"G(T /healthz HTTP/1.1\r\n\r\n", 400, id="bad-method-char"),
    pytest.param(b"GET /a b HTTP/1.1\r\n\r\n", 400, id="space-in-uri"),
    pytest.param(b"GET /a\x01b HTTP/1.1\r\n\r\n", 400, id="control-in-uri"),
    pytest.param(b"GET /healthz HTTP/1.1\nHost: x\n\n", 400, id="lf-only"),
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400, id="field-without-colon"),
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", 400, id="space-in-field-name"),
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\x00b\r\n\r\n", 400, id="nul-in-field-value"),
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, id="negative-length"),
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400, id="length-not-a-number"),
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
                 id="two-lengths"),
    pytest.param(b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, id="bad-chunk-size"),
    pytest.param(b"GET /healthz HTTP/9.9\r\n\r\n", 505, id="unknown-version"),
    pytest.param(b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, id="asterisk-for-get"),
    pytest.param(b"GET ftp://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, id="foreign-scheme"),
    pytest.param(b"GET /" + BIG + b" HTTP/1.1\r\n\r\n", 431, id="uri-beyond-header-limit"),
]


@pytest.mark.parametrize("request_bytes, status", MALFORMED)
def test_malformed_request_gets_an_error_and_the_connection_closes(host, daemon, request_bytes, status):
    r, raw = exchange(host, request_bytes)
    assert r is not None, raw
    assert r.status == status, raw[:200]
    assert r.header("Connection") == "close"
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.body.decode().startswith(str(status)), raw[:200]
    check_serving(host)


ODD_BUT_VALID = [
    # path sent, status, a piece of the reply
    pytest.param("/" + "x" * 200_000, 404, b"404 page not found\n", id="200-KB-path"),
    pytest.param("/../../../etc/passwd", 301, b"/etc/passwd", id="dot-dot"),
    pytest.param("/%00%ff%2e%2e/healthz", 404, b"404 page not found\n", id="escapes"),
    pytest.param("http://other.example/healthz", 200, HEALTHZ, id="absolute-form"),
    pytest.param("/healthz?" + "q=1&" * 50_000, 200, HEALTHZ, id="200-KB-query"),
]


@pytest.mark.parametrize("path, status, piece", ODD_BUT_VALID)
def test_odd_but_valid_targets_are_answered(host, daemon, path, status, piece):
    r = host.request(PORT, path)
    assert r.status == status
    assert piece in r.raw


def test_redirects_take_tokens_like_every_other_request(host):
    """Path-cleaning redirects pass the rate limiter too: a client cannot flood the daemon
    through them, and they use up the same bucket."""
    d = host.start_daemon(["--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1h"])
    d.wait_port(PORT)
    answered = [host.request(PORT, p) for p in ("//healthz", "/metrics/../healthz", "/x/./")]
    assert [r.status for r in answered] == [301, 301, 301]
    for path in ("//healthz", "/healthz", "/metrics", "/./metrics"):
        r = host.request(PORT, path)
        assert (r.status, r.body, r.header("Location")) == (429, b"rate limited", None), path
    r, raw = exchange(host, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert r is not None and r.status == 429, raw
    assert d.stop() == 0


# -- oversized heads -----------------------------------------------------------

OVERSIZED = [
    pytest.param(b"GET /healthz HTTP/1.1\r\nX-Big: " + BIG + b"x" * 65536 + b"\r\n\r\n", id="one-field"),
    pytest.param(b"GET /healthz HTTP/1.1\r\n" + b"X-Many: 1234567\r\n" * 70_000 + b"\r\n", id="many-fields"),
    pytest.param(b"GET /healthz HTTP/1.1\r\nX-Huge: " + BIG * 8, id="8-MiB-never-ending"),
]


@pytest.mark.parametrize("request_bytes", OVERSIZED)
def test_oversized_head_gets_431_not_a_reset(host, daemon, request_bytes):
    # The client keeps sending after the daemon has refused; the reply must still reach it.
    client = host.http_client(PORT)
    sender = threading.Thread(target=lambda: _send_quietly(client.sock, request_bytes), daemon=True)
    sender.start()
    raw = client.read_until_closed(timeout=10)
    sender.join(10)
    client.close()
    r = parse_response(raw, eof=True)
    assert r is not None, raw[:200]
    assert (r[0].status, r[0].body) == (431, b"431 Request Header Fields Too Large")
    assert r[0].header("Connection") == "close"
    check_serving(host)


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


# -- bodies, pipelining, other protocols ----------------------------------------

def test_body_on_get_is_read_and_dropped(host, daemon):
    client = host.http_client(PORT)
    # Were a body taken for the next request, the second reply would be a 400.
    client.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\nGET /nope HTTP/1.1\r\n\r")
    client.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"11\r\nGET /x HTTP/1.1\r\n\r\n0\r\n\r\n")
    client.send(build_request("GET", "/favicon.ico"))
    assert client.read_response().body == HEALTHZ
    assert client.read_response().body == HEALTHZ
    last = client.read_response()
    assert last.status == 200 and len(last.body) == 4286
    assert client.read_until_closed() == b""
    client.close()


def test_pipelined_requests_are_answered_in_order(host, daemon):
    paths = ["/healthz", "/nope", "/favicon.ico", "//healthz", "/metrics", "/", "/healthz/"] * 5
    client = host.http_client(PORT)
    data = b"".join(build_request("HEAD" if i % 6 == 5 else "GET", p, KEEP_ALIVE) for i, p in enumerate(paths))
    client.send(data + build_request("GET", "/healthz"))  # the last one closes
    expected = {"/healthz": 200, "/nope": 404, "/favicon.ico": 200, "//healthz": 301, "/metrics": 200, "/": 200,
                "/healthz/": 404}
    for i, p in enumerate(paths):
        r = client.read_response(head=i % 6 == 5)
        assert r.status == expected[p], (i, p)
        if p == "/healthz" and i % 6 != 5:
            assert r.body == HEALTHZ
    assert client.read_response().body == HEALTHZ
    assert client.read_until_closed() == b""
    client.close()


def test_http2_preface_and_upgrade_requests(host, daemon):
    # Prior knowledge: the connection preface is an HTTP/1 request line of version 2.0.
    r, raw = exchange(host, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x12\x04\x00\x00\x00\x00\x00" * 3)
    assert r is not None and r.status in (400, 505), raw
    assert r.header("Connection") == "close"
    # An upgrade offer is not taken: the request is answered as HTTP/1.1.
    r = host.request(PORT, "/healthz", headers={"Connection": "Upgrade, HTTP2-Settings", "Upgrade": "h2c",
                                                "HTTP2-Settings": "AAMAAABkAAQAoAAAAAIAAAAA"})
    assert (r.version, r.status, r.body) == ("HTTP/1.1", 200, HEALTHZ)
    check_serving(host)


@pytest.mark.parametrize("length, status", [
    ("1073741824", 413),            # 1 GiB: beyond the 1 MiB body limit, refused at once
    ("99999999999999999999999", 400),  # not a 64-bit number
])
def test_huge_content_length_is_refused_before_the_body(host, daemon, length, status):
    began = time.monotonic()
    r, raw = exchange(host, f"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\nab".encode())
    assert r is not None and r.status == status, raw
    assert time.monotonic() - began < 2
    check_serving(host)


# -- many connections ----------------------------------------------------------

def _open_idle(host, count: int, batch: int = 1000) -> list[socket.socket]:
    """count connections to the daemon, made in batches of non-blocking connects; each
    held with nothing sent, and reset when closed (no TIME_WAIT left behind)."""
    socks: list[socket.socket] = []

    def make():
        deadline = time.monotonic() + 60
        while len(socks) < count:
            pending = {}
            for _ in range(min(batch, count - len(socks))):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORT))
                pending[s.fileno()] = s
            poller = select.poll()
            for fd in pending:
                poller.register(fd, select.POLLOUT)
            while pending:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"{len(pending)} connects still pending")
                for fd, _ in poller.poll(1000):
                    s = pending.pop(fd)
                    poller.unregister(fd)
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, f"connect #{len(socks)}")
                    socks.append(s)
        return socks

    try:
        return host.in_netns(make, timeout=90)
    except BaseException:
        for s in socks:
            s.close()
        raise


def _raise_open_file_limit(need: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            pytest.skip(f"the open-file hard limit {hard} is below {need}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def test_ten_thousand_idle_connections(host, daemon):
    """Idle connections cost the daemon a socket and a small object each: 10,000 of them
    leave /healthz and /metrics answered promptly, and the memory they take is reused
    when they come again (three rounds; the allocator settles after the first)."""
    count = 10_000
    _raise_open_file_limit(count + 1000)
    for path in ("/healthz", "/metrics", "/"):  # every thread and arena in use once
        assert host.request(PORT, path).status == 200
    base_fds = open_fds(daemon.pid)
    idle_rss = rss_kib(daemon.pid)
    held_rss, after_scrapes = [], []

    for _ in range(3):
        socks = _open_idle(host, count)
        try:
            wait_until(lambda: open_fds(daemon.pid) >= base_fds + count, timeout=20,
                       what=f"the daemon to accept {count} connections")
            held_rss.append(rss_kib(daemon.pid))
            # Still answering, promptly, with every connection held.
            for path in ("/healthz", "/metrics"):
                began = time.monotonic()
                r = host.request(PORT, path)
                assert r.status == 200, path
                assert time.monotonic() - began < 2, path
            assert f'port="{PORT}",tcp_version="4"}} {count + 1}\n' in host.request(PORT, "/metrics").text
            after_scrapes.append(rss_kib(daemon.pid))
        finally:
            for s in socks:
                s.close()
        # Every connection's state is let go once its peer is gone.
        wait_until(lambda: open_fds(daemon.pid) <= base_fds, timeout=20, what="the daemon to close them")
        check_serving(host)
    per_connection = (held_rss[0] - idle_rss) * 1024 / count
    print(f"\ndaemon RSS KiB: idle {idle_rss}; {count} connections held {held_rss}, after scrapes "
          f"{after_scrapes}; {per_connection:.0f} bytes per idle connection")
    if os.environ.get("CONN_TALLY_SANITIZER_CHECK") == "1":
        return  # a sanitizer build pads every allocation and holds freed memory back
    assert per_connection < 4096, (idle_rss, held_rss)
    grown = after_scrapes[2] - after_scrapes[1]
    assert grown < (held_rss[0] - idle_rss) / 4 + 1024, (idle_rss, held_rss, after_scrapes)


# -- slow clients --------------------------------------------------------------

def test_slow_clients_get_408_while_others_are_served(host, daemon):
    """Slowloris: clients that trickle their request one byte a second, or never send the
    body they announced, are cut off with 408 once the request time limit has passed since
    their first byte; meanwhile everybody else is answered at once."""
    trickled = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"p" * 100
    slow = [host.http_client(PORT, timeout=30) for _ in range(20)]
    stalled = [host.http_client(PORT, timeout=30) for _ in range(5)]
    idle = host.http_client(PORT, timeout=30)  # sends nothing until the end: not timed
    started = time.monotonic()
    for c in stalled:
        c.send(b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly this")
    done = {}  # client index -> (seconds from its first byte, bytes received)

    def trickle():
        for i in range(int(REQUEST_TIMEOUT) + 5):
            for n, c in enumerate(slow):
                if n in done:
                    continue
                ready, _, _ = select.select([c.sock], [], [], 0)
                if ready:
                    done[n] = (time.monotonic() - started, c.read_until_closed(timeout=5))
                    continue
                try:
                    c.send(trickled[i:i + 1])
                except OSError:
                    done[n] = (time.monotonic() - started, c.read_until_closed(timeout=5))
            if len(done) == len(slow):
                return
            time.sleep(1)

    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    latencies = []
    while trickler.is_alive() and time.monotonic() - started < REQUEST_TIMEOUT + 8:
        began = time.monotonic()
        check_serving(host)
        latencies.append(time.monotonic() - began)
        time.sleep(0.5)
    trickler.join(5)
    assert not trickler.is_alive()
    assert max(latencies) < 1.0, latencies

    assert sorted(done) == list(range(len(slow)))
    for n, (when, raw) in done.items():
        assert REQUEST_TIMEOUT - 0.5 <= when <= REQUEST_TIMEOUT + 3, (n, when)
        r = parse_response(raw, eof=True)
        assert r and (r[0].status, r[0].body) == (408, b"408 Request Timeout"), raw
    for c in stalled:
        r = parse_response(c.read_until_closed(timeout=5), eof=True)
        assert r and r[0].status == 408
    assert time.monotonic() - started < REQUEST_TIMEOUT + 8
    # The connection that never began a request is still open and served.
    idle.send(build_request("GET", "/healthz"))
    assert idle.read_response().body == HEALTHZ
