"""The connection monitor of the running daemon, seen through its log file at level debug:
the lines of every tick over crafted socket tables (both tables, the tcp.tcpv6 option off,
no IPv6 table, nothing established), the summary over real connections, the start
watcher's line on standard error, and scrapes running while the monitor ticks."""

import collections
import datetime
import ipaddress
import os
import re
import sys
import threading
import time

import pytest

import harness
from harness import established_by_port, wait_until

PORT = harness.DEFAULT_PORT
DEBUG_CONFIG = "log:\n  level: debug\n"
TABLE_HEADER = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                "timeout inode\n")
ESTABLISHED, LISTEN = 0x01, 0x0A

# "[LEVEL] <time>  [<file>:<line>]:  <message>"
RECORD = re.compile(r"^\[(?P<level>[A-Z]+)\] (?P<time>\S+)  \[[^\]]*\]:  (?P<msg>.*)$")
DURATION = r"[0-9]+(\.[0-9]+)?(ns|µs|ms|s)|([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?s"
TICK_START = re.compile(r"^获取到 [0-9]+ 个 TCP4 连接$|^获取 TCP4 连接信息失败: ")
ELAPSED = f"DEBUG TCP 连接监控周期耗时: ({DURATION})"
# The monitor's own lines; the pass's lines about single endpoints are not among them.
MONITOR_LINE = re.compile(r"TCP4|TCP6|TCP 连接监控周期耗时")
NEW, CLOSED = "新连接首次出现: ", "连接已关闭，移除跟踪: "
ELAPSED_PREFIX = "TCP 连接监控周期耗时: "
UNIT_SECONDS = {"ns": 1e-9, "µs": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}


def seconds(text: str) -> float:
    """A duration as the daemon prints it ("850ns", "3.217ms", "2m3.5s") in seconds."""
    return sum(float(n) * UNIT_SECONDS[u] for n, u in re.findall(r"([0-9.]+)(ns|µs|ms|h|m(?!s)|s)", text))


def kernel_hex(address: str) -> str:
    """An address as the kernel prints it: 32-bit words in the host's byte order."""
    packed = ipaddress.ip_address(address).packed
    words = [packed[i:i + 4] for i in range(0, len(packed), 4)]
    if sys.byteorder == "little":
        words = [w[::-1] for w in words]
    return b"".join(words).hex().upper()


def table(*socks) -> str:
    """A socket table with one row per (local address, local port, state)."""
    rows = [TABLE_HEADER]
    for slot, (address, port, state) in enumerate(socks):
        peer = "::ffff:10.9.9.9" if ":" in address else "10.9.9.9"
        rows.append(f"{slot:4}: {kernel_hex(address)}:{port:04X} {kernel_hex(peer)}:{40000 + slot:04X} "
                    f"{state:02X} 00000000:00000000 00:00000000 00000000     0        0 {1000 + slot} 1 "
                    "0000000000000000 20 4 30 10 -1\n")
    return "".join(rows)


# Six IPv4 connections on three local ports (one port at two local addresses), listeners
# beside them; in the IPv6 table two IPv4-mapped connections on 8080 and one on ::1.
TCP4 = table(("10.0.0.5", 22, ESTABLISHED), ("10.0.0.5", 80, ESTABLISHED), ("127.0.0.1", 80, ESTABLISHED),
             ("10.0.0.5", 443, ESTABLISHED), ("10.0.0.5", 443, ESTABLISHED), ("10.0.0.5", 443, ESTABLISHED),
             ("0.0.0.0", 22, LISTEN), ("0.0.0.0", 443, LISTEN))
TCP6 = table(("::ffff:10.0.0.5", 8080, ESTABLISHED), ("::ffff:10.0.0.6", 8080, ESTABLISHED),
             ("::1", 9669, ESTABLISHED), ("::", 8080, LISTEN))
LISTEN_ONLY4 = table(("0.0.0.0", 22, LISTEN))
LISTEN_ONLY6 = table(("::", 8080, LISTEN))


def records(daemon):
    """The log file's records as (level, time, message)."""
    out = []
    for line in daemon.log().splitlines():
        m = RECORD.match(line)
        if m:
            out.append((m["level"], m["time"], m["msg"]))
    return out


def elapsed_count(daemon) -> int:
    return sum(msg.startswith("TCP 连接监控周期耗时: ") for _, _, msg in records(daemon))


def wait_ticks(daemon, n: int):
    """Waits until n ticks have ended in the log file; returns its records."""
    wait_until(lambda: elapsed_count(daemon) >= n or not daemon.running, timeout=n + 5,
               what=f"{n} monitor ticks in the log")
    assert daemon.running, daemon.describe()
    return records(daemon)


def ticks(recs):
    """The records split into ticks, each from its IPv4 line to the next one. The records
    before the first IPv4 line and the last, perhaps unfinished, tick are left out."""
    groups, current = [], None
    for rec in recs:
        if TICK_START.search(rec[2]):
            if current is not None:
                groups.append(current)
            current = []
        if current is not None:
            current.append(rec)
    return groups


@pytest.mark.parametrize("args, tcp6, expected, absent", [
    pytest.param([], TCP6,
                 ["DEBUG 获取到 6 个 TCP4 连接", "DEBUG 获取到 3 个 TCP6 连接", ELAPSED,
                  "DEBUG 当前监控的连接: TCP4=3, TCP6=1"],
                 [], id="ports-not-connections"),
    # The IPv6 table is not even read: no warning for ::1, no mapped endpoint.
    pytest.param(["--no-tcp.tcpv6"], TCP6,
                 ["DEBUG 获取到 6 个 TCP4 连接", ELAPSED, "DEBUG 当前监控的连接: TCP4=3, TCP6=0"],
                 ["::1:9669", ":8080"], id="option-off"),
    pytest.param([], None,
                 ["DEBUG 获取到 6 个 TCP4 连接", "ERROR 获取 TCP6 连接信息失败: .*/proc/net/tcp6.*", ELAPSED,
                  "DEBUG 当前监控的连接: TCP4=3, TCP6=0"],
                 [], id="no-ipv6-table"),
])
def test_tick_lines(host, args, tcp6, expected, absent):
    d = host.start_daemon(args, config=DEBUG_CONFIG, proc_net={"tcp": TCP4, "tcp6": tcp6})
    groups = ticks(wait_ticks(d, 4))
    assert len(groups) >= 3, d.log()
    for group in groups:
        lines = [f"{level} {msg}" for level, _, msg in group if MONITOR_LINE.search(msg)]
        assert len(lines) == len(expected), lines
        for line, pattern in zip(lines, expected):
            assert re.fullmatch(pattern, line), (line, pattern)
        # The IPv4 pass tells the distinct local endpoints (four), not ports or rows.
        assert ("INFO", "当前跟踪的连接数: 4") in [(lvl, msg) for lvl, _, msg in group]
    for text in absent:
        assert not [r for r in records(d) if text in r[2]]

    # Ticks keep a one-second rhythm while they are short. One that took more than a tenth
    # of a second (a starved machine) is followed by a pause nine times as long, and the
    # tick after it by one that ends anywhere on the grid.
    ends = [(datetime.datetime.fromisoformat(t), seconds(msg[len(ELAPSED_PREFIX):])) for _, t, msg in records(d)
            if msg.startswith(ELAPSED_PREFIX)]
    for (before, took_before), (end, took), (after, _) in zip(ends, ends[1:], ends[2:]):
        gap = (after - end).total_seconds()
        if took > 0.1:
            assert 9 * took <= gap < 9 * took + 1.5, (took, gap)
        elif took_before <= 0.1:
            assert 0.7 < gap < 1.5, (took, gap)


def test_ipv6_endpoints_are_warned_of_once_while_they_stay(host):
    """5,000 ESTABLISHED IPv6 rows on five local endpoints: five warn lines in the first
    tick, none in the ten after it; an endpoint that goes and comes back is warned of again."""
    def table6(ports):
        return table(*[("2001:db8::1", ports[i % len(ports)], ESTABLISHED) for i in range(5000)])
    d = host.start_daemon(config=DEBUG_CONFIG, proc_net={"tcp": LISTEN_ONLY4,
                                                         "tcp6": table6([9001, 9002, 9003, 9004, 9005])})
    groups = ticks(wait_ticks(d, 13))[:11]
    assert len(groups) == 11
    warned = [[msg for level, _, msg in group if level == "WARNING"] for group in groups]
    assert warned[0] == [f"无效的连接地址格式: 2001:db8::1:{port}" for port in range(9001, 9006)]
    assert warned[1:] == [[]] * 10

    def replace(text):  # whole, so that no tick reads half a table
        d.fs.write("/proc/net/tcp6.new", text)
        os.rename(d.fs.path("/proc/net/tcp6.new"), d.fs.path("/proc/net/tcp6"))
    replace(table6([9001, 9002, 9004, 9005]))
    wait_ticks(d, elapsed_count(d) + 2)
    replace(table6([9001, 9002, 9003, 9004, 9005]))
    wait_ticks(d, elapsed_count(d) + 3)
    later = [msg for level, _, msg in records(d) if level == "WARNING"][5:]
    assert later == ["无效的连接地址格式: 2001:db8::1:9003"]


def test_nothing_established_gives_no_summary(host):
    d = host.start_daemon(config=DEBUG_CONFIG, proc_net={"tcp": LISTEN_ONLY4, "tcp6": LISTEN_ONLY6})
    recs = wait_ticks(d, 3)
    for group in ticks(recs):
        lines = [f"{level} {msg}" for level, _, msg in group]
        assert lines[:2] == ["DEBUG 获取到 0 个 TCP4 连接", "DEBUG 获取到 0 个 TCP6 连接"]
        assert re.fullmatch(ELAPSED, lines[2]) and len(lines) == 3, lines
    assert not [r for r in recs if "当前监控的连接" in r[2] or "当前跟踪的连接数" in r[2]]


def test_watcher_line(host):
    """The watcher's one line. It is normally written within the first 100 ms, before the
    switch to the log file, on stderr: with the time when it comes before the console is
    set up, without it after that. On a busy machine its thread may run only after the
    switch; the line is then in the file."""
    d = host.start_daemon(config=DEBUG_CONFIG, proc_net={"tcp": TCP4, "tcp6": TCP6})
    d.wait_started_and_quiet()  # the line may come after the first tick's
    wait_ticks(d, 1)
    on_stderr = [l for l in d.stderr.splitlines() if "TCP连接监控" in l]
    in_file = [(level, msg) for level, _, msg in records(d) if "TCP连接监控" in msg]
    assert len(on_stderr) + len(in_file) == 1, (d.stderr, in_file)
    # Well under a second: the monitor is up at once.
    done = "TCP连接监控初始化完成，耗时: [0-9.]+(ns|µs|ms)"
    if on_stderr:
        assert re.fullmatch(f'(time="[^"]+" )?level=info msg="{done}"', on_stderr[0]), on_stderr[0]
    else:
        assert in_file[0][0] == "INFO" and re.fullmatch(done, in_file[0][1]), in_file


def test_summary_counts_local_ports_of_real_connections(host):
    """Several connections per server port, IPv4 and IPv4-mapped. The client ends are
    ESTABLISHED rows too, each on its own ephemeral port, so the IPv4 figure is the number
    of distinct local ports of the namespace's table; the IPv6 table holds only the mapped
    server ends, all on one port."""
    for port, count in {22: 2, 80: 1, 443: 3}.items():
        host.open_connections(port, count)
    host.open_connections(8080, 2, kind="mapped")
    rows4, rows6 = host.tcp_table(), host.tcp_table(v6=True)
    ports4, ports6 = established_by_port(rows4), established_by_port(rows6)
    assert set(ports6) == {8080} and {22, 80, 443} <= set(ports4)
    # No probe of the daemon's port: its own connections would enter the table.
    d = host.start_daemon(config=DEBUG_CONFIG)
    groups = ticks(wait_ticks(d, 3))
    assert groups, d.log()
    for group in groups:
        lines = [msg for _, _, msg in group if MONITOR_LINE.search(msg)]
        assert lines[0] == f"获取到 {sum(ports4.values())} 个 TCP4 连接"
        assert lines[1] == "获取到 2 个 TCP6 连接"
        assert lines[3] == f"当前监控的连接: TCP4={len(ports4)}, TCP6=1"
    assert len(ports4) < sum(ports4.values())


def test_scrapes_while_the_monitor_ticks(host):
    """Four clients scrape without pause across several ticks. Every scrape is answered
    with the held connections' sample, the monitor keeps ticking, and the first-seen table
    stays consistent: each endpoint is logged new and closed strictly by turns, and after a quiet
    tick exactly the held connections' endpoints are in the table. With the option off
    every pass reads the same IPv4 table, so nothing is swept out by a pass over the other
    one. Run against a ThreadSanitizer build too: its reports would show on stderr."""
    held = host.open_connections(8080, 3)
    HELD_SAMPLE = 'netstat_tcp_longterm_connections_total{port="8080",tcp_version="4"} '
    d = host.start_daemon(["--no-tcp.tcpv6"], config=DEBUG_CONFIG)
    d.wait_port(PORT)
    wait_ticks(d, 1)
    start_ticks = elapsed_count(d)

    failures, counts = [], collections.Counter()
    deadline = time.monotonic() + 3.5

    def client():
        for _ in range(500):
            if time.monotonic() >= deadline:
                return
            try:
                r = host.request(PORT, "/metrics")
            except Exception as exc:  # reported below
                failures.append(repr(exc))
                return
            counts["scrapes"] += 1
            # The held connections' sample, whatever its count: the kernel writes the table
            # a page per read, so while connections come and go a row may be missed or
            # repeated between two pages.
            if r.status != 200 or HELD_SAMPLE not in r.text:
                failures.append((r.status, r.text[-300:]))

    threads = [threading.Thread(target=client, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(15)
    assert not any(t.is_alive() for t in threads), "scrapes hung"
    assert not failures, failures[:5]
    assert counts["scrapes"] > 20
    assert host.request(PORT, "/healthz").status == 200
    # Ticks that the load made slow are followed by longer pauses: wait for them.
    wait_ticks(d, max(elapsed_count(d) + 1, start_ticks + 3))
    assert elapsed_count(d) - start_ticks >= 3

    state = {}
    for _, _, msg in records(d):
        for prefix, now_in in ((NEW, True), (CLOSED, False)):
            if msg.startswith(prefix):
                endpoint = msg[len(prefix):]
                assert state.get(endpoint, False) != now_in, f"{msg}: twice in a row"
                state[endpoint] = now_in
    # The quiet tick after the scrapes has every held endpoint in the table, and no other.
    held_endpoints = {"127.0.0.1:8080"} | {f"127.0.0.1:{c.client_port}" for c in held}
    assert {e for e, now_in in state.items() if now_in} == held_endpoints, state
    assert "ThreadSanitizer" not in d.stderr, d.stderr
    assert d.stop() == 0
