"""What HTTP clients get from the running daemon: every route's reply (status,
headers, exact body), HEAD, other methods, redirects of unclean paths, keep-alive,
and a scrape of connections really open in the namespace."""

import email.utils
import re
import struct
import time

import pytest

from harness import build_request, established_by_port, wait_until

HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'
NOT_FOUND = b"404 page not found\n"
TEXT_FORMAT = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
HTML = "text/html; charset=UTF-8"
METRIC = "netstat_tcp_longterm_connections_total"
HEADER_LINES = [
    f"# HELP {METRIC} TCP connections that are established for a minimal duration",
    f"# TYPE {METRIC} gauge",
]


@pytest.fixture
def daemon(host):
    d = host.start_daemon()
    d.wait_port(9669)
    return d


def check_icon(body: bytes) -> None:
    """A 32 x 32, 32-bit ICO of one image: header, directory entry, bitmap."""
    assert len(body) == 4286
    assert struct.unpack_from("<HHH", body, 0) == (0, 1, 1)
    width, height, colours, _, planes, bpp, size, offset = struct.unpack_from("<BBBBHHII", body, 6)
    assert (width, height, colours, planes, bpp, size, offset) == (32, 32, 0, 1, 32, 4264, 22)
    header_size, bmp_width, bmp_height = struct.unpack_from("<Iii", body, 22)
    assert (header_size, bmp_width, bmp_height) == (40, 32, 64)


# method, path, status, Content-Type, body (bytes, or a check), further headers
NOT_FOUND_REPLY = (404, "text/plain; charset=utf-8", NOT_FOUND, {"X-Content-Type-Options": "nosniff"})
REPLIES = [
    ("GET", "/healthz", 200, "application/json", HEALTHZ, {}),
    ("POST", "/healthz", 200, "application/json", HEALTHZ, {}),
    ("PUT", "/healthz", 200, "application/json", HEALTHZ, {}),
    ("DELETE", "/healthz", 200, "application/json", HEALTHZ, {}),
    ("GET", "/favicon.ico", 200, "image/x-icon", check_icon, {}),
    ("GET", "/", 200, HTML, "page", {}),
    ("GET", "/?refresh=1&x=%2F", 200, HTML, "page", {}),
    ("POST", "/", 200, HTML, "page", {}),
    ("GET", "/metrics", 200, TEXT_FORMAT, lambda b: b.decode().startswith("\n".join(HEADER_LINES) + "\n"), {}),
    ("GET", "/nope", *NOT_FOUND_REPLY),
    ("GET", "/healthz/", *NOT_FOUND_REPLY),
    ("GET", "/favicon.ico/", *NOT_FOUND_REPLY),
    ("GET", "/metrics/", *NOT_FOUND_REPLY),
    ("GET", "/index.html", *NOT_FOUND_REPLY),
    ("DELETE", "/nope", *NOT_FOUND_REPLY),
    ("GET", "//healthz", 301, None, None, {"Location": "/healthz"}),
    ("POST", "//healthz", 301, None, None, {"Location": "/healthz"}),
    ("GET", "/x/../healthz?a=1", 301, None, None, {"Location": "/healthz?a=1"}),
    ("GET", "/./metrics", 301, None, None, {"Location": "/metrics"}),
]


def test_replies(host, daemon):
    page = host.request(9669, "/").body
    problems = []
    for method, path, status, ctype, body, headers in REPLIES:
        r = host.request(9669, path, method=method, body=b"ignored=1" if method in ("POST", "PUT") else b"")
        case = f"{method} {path}"
        try:
            assert r.status == status
            if ctype is not None:
                assert r.header("Content-Type") == ctype
            if body == "page":
                assert r.body == page
            elif callable(body):
                body(r.body)
            elif body is not None:
                assert r.body == body
            for name, value in headers.items():
                assert r.header(name) == value
            assert int(r.header("Content-Length")) == len(r.body)
            sent = email.utils.parsedate_to_datetime(r.header("Date")).timestamp()
            assert abs(sent - time.time()) < 60
        except AssertionError as exc:
            problems.append(f"{case}: {exc}\n{r.raw[:600]!r}")
    assert not problems, "\n\n".join(problems)


def test_landing_page(host, daemon):
    r = host.request(9669, "/")
    text = r.text
    assert text.startswith("\n<!DOCTYPE html>\n<html lang=\"en\">")
    for piece in ['<meta charset="UTF-8">',
                  '<link rel="icon" type="image/x-icon" href="/favicon.ico">',
                  "<title>conn_tally</title>", "<h1>conn_tally</h1>",
                  '<p class="version">Version: 1.0.0</p>',
                  "@keyframes gradientShift", "/* 基础设置 */"]:
        assert piece in text, piece
    links = re.findall(r'<a href="([^"]*)" class="link-button">([^<]*)</a>', text)
    assert links == [("/metrics", "Metrics"), ("/healthz", "Health Check")]
    cells = re.findall(r"<td>([^<]*)</td>", text)
    assert cells == ["TCPv6", "true", "Simple", "false", "Port", "-1", "Duration", "6"]


def test_head_gets_the_get_headers_and_no_body(host, daemon):
    for path in ("/", "/metrics", "/healthz", "/nope"):
        get = host.request(9669, path)
        client = host.http_client(9669)
        client.send(build_request("HEAD", path))
        head = client.read_response(head=True)
        assert client.read_until_closed() == b"", path  # nothing after the headers
        client.close()
        assert head.status == get.status, path
        assert head.header("Content-Type") == get.header("Content-Type"), path
        assert head.header("Content-Length") == str(len(get.body)), path


def test_keep_alive_and_pipelining(host, daemon):
    client = host.http_client(9669)
    keep = {"Connection": "keep-alive"}
    client.send(build_request("GET", "/healthz", keep))
    assert client.read_response().body == HEALTHZ
    client.send(build_request("GET", "/nope", keep))
    assert client.read_response().status == 404
    # Two requests in one write, the second asking to close.
    client.send(build_request("GET", "/favicon.ico", keep) + build_request("HEAD", "/"))
    assert len(client.read_response().body) == 4286
    last = client.read_response(head=True)
    assert last.status == 200 and last.header("Content-Type") == HTML
    assert client.read_until_closed() == b""
    client.close()

    # HTTP/1.0: closed after the reply unless asked otherwise.
    client = host.http_client(9669)
    client.send(b"GET /healthz HTTP/1.0\r\n\r\n")
    reply = client.read_until_closed()
    assert reply.startswith(b"HTTP/1.0 200 OK\r\n") or reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply
    assert reply.endswith(b"\r\n\r\n" + HEALTHZ)
    client.close()


def samples(text: str) -> dict[int, str]:
    """port -> value text of the metric's sample lines; checks every line's form."""
    lines = text.split("\n")
    assert lines[:2] == HEADER_LINES and lines[-1] == "", text
    out = {}
    for line in lines[2:-1]:
        m = re.fullmatch(METRIC + r'\{port="(\d+)",tcp_version="4"\} (\S+)', line)
        assert m, line
        out[int(m[1])] = m[2]
    assert list(out) == sorted(out, key=str), "samples are ordered by the port as text"
    return out


def test_scrape_counts_real_connections(host, daemon):
    # Client ports pinned: ephemeral ones may be shared by clients of different peers.
    v4 = host.open_connections(47001, count=3, client_port=48000)
    host.open_connections(47004, count=2, kind="mapped", client_port=48100)
    host.open_connections(47002)
    host.open_connections(22, count=2)
    host.open_connections(47003, count=2, kind="ipv6")

    got = samples(host.request(9669, "/metrics").text)
    assert (got[47001], got[47002], got[22]) == ("3", "1", "2")
    assert 47003 not in got and 47004 not in got
    # The IPv4 client ends count on their own ports, the mapped clients' ones too.
    for port in (48000, 48001, 48002, 48100, 48101):
        assert got[port] == "1", port
    assert int(got[9669]) >= 1  # the scrape's own connection

    # Every scrape reads the table afresh.
    v4[0].close()
    v4[1].close()
    wait_until(lambda: established_by_port(host.tcp_table())[47001] == 1, timeout=2, what="two closed")
    got = samples(host.request(9669, "/metrics").text)
    assert got[47001] == "1" and 48000 not in got and 48001 not in got
