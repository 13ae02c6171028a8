"""The daemon with the tools an operator points at it: a real Prometheus server
scraping it, promtool checking a scraped body, and the landing page in a headless
browser. Each tool runs in the test's namespace; a missing tool skips its test."""

import html.parser
import json
import shutil
import struct
import subprocess
import urllib.parse
import zlib

import pytest

from harness import wait_until

METRIC = "netstat_tcp_longterm_connections_total"
PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"
PROM_PORT = 9090


def need(path: str) -> str:
    found = shutil.which(path)
    if found is None:
        pytest.skip(f"{path} is not installed")
    return found


# -- Prometheus ------------------------------------------------------------------

def prom_query(host, expr: str) -> list:
    r = host.request(PROM_PORT, "/api/v1/query?query=" + urllib.parse.quote(expr, safe=""))
    assert r.status == 200, r.raw
    reply = json.loads(r.body)
    assert reply["status"] == "success", reply
    return reply["data"]["result"]


def test_prometheus_scrapes_the_daemon(host, tmp_path):
    prometheus = need(PROMETHEUS)
    host.open_connections(47001, count=3)
    d = host.start_daemon()
    d.wait_port(9669)

    host.start_prometheus(prometheus, (
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: conn_tally\n    static_configs:\n"
        "      - targets: ['127.0.0.1:9669']\n"), tmp_path, PROM_PORT)

    def sample(expr):
        result = prom_query(host, expr)
        return result[0]["value"][1] if result else None

    assert wait_until(lambda: sample(f'{METRIC}{{port="47001"}}'), timeout=15,
                      what="a first sample in Prometheus") == "3"
    assert sample('up{job="conn_tally"}') == "1"
    labels = prom_query(host, f'{METRIC}{{port="47001"}}')[0]["metric"]
    assert labels == {"__name__": METRIC, "instance": "127.0.0.1:9669", "job": "conn_tally",
                      "port": "47001", "tcp_version": "4"}
    # Prometheus' own scrape connections are counted on the daemon's port.
    assert int(sample(f'{METRIC}{{port="9669"}}')) >= 1
    assert d.running


def test_promtool_accepts_a_scraped_body(host, tmp_path):
    promtool = need(PROMTOOL)
    host.open_connections(47001, count=2)
    host.open_connections(22)
    d = host.start_daemon()
    d.wait_port(9669)
    body = host.request(9669, "/metrics").body
    assert b'port="47001"' in body
    checked = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=10)
    output = (checked.stdout + checked.stderr).decode()
    # The only complaint is the lint about "_total" on a gauge: the name is fixed.
    complaints = [line for line in output.splitlines() if line.strip()]
    assert complaints == [f'{METRIC} non-counter metrics should not have "_total" suffix'], output
    assert "error while linting" not in output


# -- the landing page in Chromium -----------------------------------------------

class _Page(html.parser.HTMLParser):
    """Title, h1 text and link targets of an HTML document."""

    def __init__(self):
        super().__init__()
        self.title = self.h1 = ""
        self.hrefs, self.icons = [], []
        self._in = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("title", "h1"):
            self._in = tag
        elif tag == "a":
            self.hrefs.append(attrs.get("href"))
        elif tag == "link" and attrs.get("rel") == "icon":
            self.icons.append(attrs.get("href"))

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in:
            setattr(self, self._in, getattr(self, self._in) + data)


def read_png(data: bytes) -> tuple[int, int, int, bytes]:
    """Width, height, channels and raw pixel rows of an 8-bit, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and interlace == 0 and colour in (2, 6), (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw, stride = zlib.decompress(idat), width * channels
    rows, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b, c = prev[x], prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows += line
        prev = line
    return width, height, channels, bytes(rows)


def chromium(host, tmp_path, *args) -> str:
    """Runs headless Chromium in the namespace with a fresh profile; returns stdout."""
    browser = shutil.which("chromium")
    if browser is None:
        pytest.skip("chromium is not installed (scripts/install-deps.sh installs it)")
    profile = tmp_path / f"profile{len(list(tmp_path.glob('profile*')))}"
    profile.mkdir()
    argv = ["env", f"HOME={profile}", browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}", *args]
    done = host.run(argv, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def test_landing_page_in_a_browser(host, tmp_path):
    d = host.start_daemon()
    d.wait_port(9669)
    base = "http://127.0.0.1:9669"

    # One run renders the page: its DOM on stdout and a screenshot kept for a look.
    shot = tmp_path / "landing.png"
    dom = chromium(host, tmp_path, "--dump-dom", f"--screenshot={shot}", "--window-size=1200,900",
                   "--virtual-time-budget=2000", base + "/")
    print(f"landing page screenshot: {shot}")
    page = _Page()
    page.feed(dom)
    assert (page.title, page.h1) == ("conn_tally", "conn_tally"), dom[:2000]
    assert page.hrefs == ["/metrics", "/healthz"] and page.icons == ["/favicon.ico"]
    for href in page.hrefs + page.icons:
        assert host.request(9669, href).status == 200, href

    width, height, channels, pixels = read_png(shot.read_bytes())
    assert (width, height) == (1200, 900)
    # The page's gradient fills the window: blue dominates in nearly every pixel.
    step = channels * 97
    blue = sum(1 for i in range(0, len(pixels), step) if pixels[i + 2] > 180 and pixels[i + 2] > pixels[i] + 40)
    assert blue > 0.8 * len(pixels) / step, blue

    # The icon decodes in the browser as a 32 x 32 image.
    probe = tmp_path / "icon.html"
    probe.write_text(f'<img src="{base}/favicon.ico" onload="document.title=\'loaded \'+this.naturalWidth+'
                     f'\'x\'+this.naturalHeight" onerror="document.title=\'failed\'">')
    dom = chromium(host, tmp_path, "--virtual-time-budget=3000", "--dump-dom", probe.as_uri())
    assert "<title>loaded 32x32</title>" in dom, dom
    assert d.running
