"""Faults around the running daemon: a log directory that is removed, made read-only or
full; a socket table that cannot be read; no descriptors left to accept with; and a stop
signal in the middle of a heavy load. The daemon reports what fails, keeps serving, and
recovers by itself once the cause is gone."""

import datetime
import os
import re
import resource
import signal
import socket
import threading
import time

import pytest

from harness import build_request, parse_log, parse_response, wait_until

PORT = 9669
HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'
LOG_DIR = "/var/log/ct"
LOG_PATH = f"{LOG_DIR}/conn-tally.log"
WRITE_FAILED = "Failed to write to log, "


def log_config(max_age: str) -> str:
    # Debug level: the connection monitor writes several records a second.
    return f"log:\n  level: debug\n  log_path: {LOG_PATH}\n  max_age: {max_age}\n"


def record_time(record) -> float:
    text = re.sub(r"(\.\d{6})\d+", r"\1", record.time).replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(text).timestamp()


def failure_lines(d) -> list[str]:
    return [line for line in d.stderr.splitlines() if line.startswith(WRITE_FAILED)]


def check_serving(host):
    r = host.request(PORT, "/healthz")
    assert (r.status, r.body) == (200, HEALTHZ)
    assert host.request(PORT, "/metrics").status == 200


def logged_since(d, since: float):
    """True once the log file holds a record written after `since` (a Unix time)."""
    try:
        records = parse_log(d.log(LOG_PATH))
    except (OSError, ValueError):
        return False
    return any(record_time(r) > since for r in records)


def signals_caught(pid: int) -> bool:
    """True once the daemon handles SIGTERM itself (its signal watcher is in place)."""
    with open(f"/proc/{pid}/status") as f:
        mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return bool(mask & (1 << (signal.SIGTERM - 1)))


# -- the log directory ---------------------------------------------------------

def _replace_by_file(fs):
    """A regular file where the directory was: no directory can be made there."""
    fs.remove(LOG_DIR)
    fs.write(LOG_DIR, "")


def _remove_file(fs):
    # The directory is then missing; the daemon makes it again.
    fs.remove(LOG_DIR)


def _make_read_only(fs):
    for argv in (["mount", "--bind", LOG_DIR, LOG_DIR], ["mount", "-o", "remount,bind,ro", LOG_DIR]):
        done = fs.run(argv)
        assert done.returncode == 0, done.stderr


def _restore_read_only(fs):
    done = fs.run(["umount", LOG_DIR])
    assert done.returncode == 0, done.stderr


def _fill(fs):
    # Whatever room the tiny file system has left goes to the filler.
    fs.run(["sh", "-c", f"cat /dev/zero > {LOG_DIR}/filler"], timeout=20)


def _restore_full(fs):
    fs.remove(f"{LOG_DIR}/filler")


def _tiny_tmpfs(fs):
    fs.mkdir(LOG_DIR)
    done = fs.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", LOG_DIR])
    assert done.returncode == 0, done.stderr


LOG_FAULTS = [
    # set-up before start, fault, remedy, the reason each failure names
    pytest.param(None, _replace_by_file, _remove_file, "Not a directory", id="replaced-by-a-file"),
    pytest.param(None, _make_read_only, _restore_read_only, "Read-only file system", id="read-only"),
    pytest.param(_tiny_tmpfs, _fill, _restore_full, "No space left on device", id="full"),
]


@pytest.mark.parametrize("prepare, fault, remedy, reason", LOG_FAULTS)
def test_log_write_failures_are_reported_and_logging_resumes(host, prepare, fault, remedy, reason):
    """The log file is rotated every second, so a fault is met within a second even by
    the file the daemon already holds."""
    fs = host.private_fs()
    if prepare:
        prepare(fs)
    d = host.start_daemon(config=log_config("1s"), fs=fs)
    d.wait_port(PORT)
    d.wait_log("TCP 连接监控周期耗时", path=LOG_PATH)

    fault(fs)
    lines = wait_until(lambda: len(failure_lines(d)) >= 5 and failure_lines(d), timeout=10,
                       what="five write failures on stderr")
    for line in lines:
        assert line.endswith(f": {reason}") and LOG_DIR in line, line
    check_serving(host)  # serving goes on meanwhile
    assert d.running

    remedy(fs)
    fixed = time.time()
    wait_until(lambda: logged_since(d, fixed), timeout=10, what="a record written after the remedy")
    # The failures have stopped.
    settled = len(failure_lines(d))
    time.sleep(1.5)
    assert len(failure_lines(d)) == settled, failure_lines(d)[settled:]
    check_serving(host)
    assert d.stop() == 0


def dropped_records(host) -> int:
    r = host.request(PORT, "/metrics")
    assert r.status == 200, r.raw
    return int(re.search(r"^conn_tally_log_records_dropped_total (\d+)$", r.text, re.M)[1])


def test_removed_log_directory_comes_back_and_losses_stay_counted(host):
    """No rotation falls due (168h): the held file's removal alone must be noticed. A
    directory removed while the daemon runs is made again at the next record, with no
    record lost; records lost while it could not be made stay counted."""
    d = host.start_daemon(["--web.exporter-metrics"], config=log_config("168h"))
    d.wait_port(PORT)
    d.wait_log("TCP 连接监控周期耗时", path=LOG_PATH)

    for _ in range(2):  # the directory made again, and again after that
        d.fs.remove(LOG_DIR)
        removed = time.time()
        wait_until(lambda: logged_since(d, removed), timeout=5, what="records in a log directory made again")
        assert failure_lines(d) == [] and dropped_records(host) == 0, d.stderr

    _replace_by_file(d.fs)
    wait_until(lambda: len(failure_lines(d)) >= 3, timeout=5, what="write failures on stderr")
    lost = dropped_records(host)
    assert lost >= 3
    _remove_file(d.fs)
    fixed = time.time()
    wait_until(lambda: logged_since(d, fixed), timeout=5, what="a record written after the remedy")
    assert dropped_records(host) >= lost


# -- paths holding a NUL byte ---------------------------------------------------------

NUL = "\0"
NUL_PATHS = [
    # (configuration, argument file, text on standard error, files in /var/log afterwards)
    pytest.param('log:\n  log_path: "/var/log/nul\\0.log"\n', None,
                 f"{WRITE_FAILED}stat /var/log/nul{NUL}.log: Invalid argument\n", [], id="log-file"),
    pytest.param('log:\n  log_path: "/var/log/d\\0ir/conn-tally.log"\n', None,
                 f"{WRITE_FAILED}stat /var/log/d{NUL}ir/conn-tally.log: Invalid argument\n", [],
                 id="log-directory"),
    # The fallback configuration path can only get a NUL byte from an argument file.
    pytest.param(None, f"--config=/etc/vexa-exporter/alt.yaml{NUL}x\n",
                 'level=warning msg="配置文件 /etc/vexa-exporter/alt.yaml\\x00x 不存在，使用默认配置"\n',
                 ["conn-tally.log"], id="config-option"),
]


@pytest.mark.parametrize("config, args_file, reported, log_files", NUL_PATHS)
def test_path_holding_a_nul_byte_names_no_file(host, config, args_file, reported, log_files):
    """A text used as a path is never cut at a NUL byte: the file named by the part before
    it is neither created, written nor read. The failure is handled like any other (a
    write-failure line per record, or the missing-configuration warning) and serving goes on."""
    fs = host.private_fs()
    # What the paths cut at the NUL would reach.
    fs.write("/etc/vexa-exporter/alt.yaml", "log:\n  log_path: /var/log/alt.log\n")
    args = []
    if args_file is not None:
        fs.write("/etc/vexa-exporter/args", args_file)
        args = ["@/etc/vexa-exporter/args"]
    d = host.start_daemon(args, config=config, fs=fs)
    d.wait_port(PORT)
    check_serving(host)
    wait_until(lambda: reported in d.stderr, timeout=5, what=repr(reported))
    assert d.stop() == 0, d.describe()
    assert fs.listdir("/var/log") == log_files
    if not log_files:
        assert len(failure_lines(d)) >= 2 and set(failure_lines(d)) == {reported.rstrip("\n")}, d.describe()


# -- the socket table ----------------------------------------------------------

def test_socket_table_that_cannot_be_read_gives_an_empty_scrape(host):
    """A directory where the table should be: it opens but every read fails (the missing
    file is in test_exposition)."""
    fs = host.private_fs(proc_net={"tcp": None, "tcp6": None})
    fs.mkdir("/proc/net/tcp")
    d = host.start_daemon(fs=fs)
    d.wait_port(PORT)
    for _ in range(3):
        r = host.request(PORT, "/metrics")
        assert (r.status, r.body) == (200, b"")
    assert host.request(PORT, "/healthz").body == HEALTHZ
    log = d.wait_log("获取 TCP 连接失败: ")
    line = next(l for l in log.splitlines() if "获取 TCP 连接失败: " in l)
    assert line.startswith("[ERROR] ") and "/proc/net/tcp" in line and "Is a directory" in line, line
    assert d.stop() == 0


# -- out of descriptors --------------------------------------------------------

def test_accept_recovers_once_descriptors_are_free(host):
    d = host.start_daemon()
    d.wait_port(PORT)
    assert host.request(PORT, "/healthz").status == 200
    # A few descriptors above what the daemon holds now (its own limit was raised at start).
    free = 6
    limit = len(os.listdir(f"/proc/{d.pid}/fd")) + free
    resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (limit, limit))

    held = []
    for _ in range(free + 10):  # the kernel completes them all; the daemon can take a few
        s = host.connect(PORT)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        held.append(s)
    exhausted = time.monotonic()
    d.wait_log("Too many open files; retrying in ")

    # A request behind them is still answered while nothing is free: each accept that
    # finds no descriptor closes the least recently active connection to make room.
    waiting = host.http_client(PORT, timeout=10)
    waiting.send(build_request("GET", "/healthz"))
    assert waiting.read_response(timeout=10).body == HEALTHZ
    for s in held:
        s.close()
    freed = time.monotonic()
    check_serving(host)

    # The retries back off (at most ten a second) rather than spin; a retry after a
    # connection gave way succeeds, so each held connection may add one more.
    retries = [l for l in d.log().splitlines() if "Too many open files; retrying in " in l]
    assert all(l.startswith("[ERROR] ") and ":  accept tcp 0.0.0.0:9669: Too many open files; retrying in " in l
               for l in retries), retries[:3]
    assert len(retries) <= 10 * (freed - exhausted) + 10 + len(held), len(retries)
    assert d.stop() == 0


# -- stop under load -----------------------------------------------------------

def test_sigterm_under_load_exits_0_within_the_deadline(host):
    held = host.open_connections(8080, 200)  # rows for every scrape to count
    d = host.start_daemon()
    d.wait_port(PORT)
    idle = [host.connect(PORT) for _ in range(200)]  # kept-alive connections with nothing to do
    stop = threading.Event()
    problems, counts = [], {"replies": 0}
    lock = threading.Lock()

    def client(keep_alive: bool, path: str):
        sock = None
        buffer = b""
        while not stop.is_set():
            try:
                if sock is None:
                    sock = host.connect(PORT, timeout=3)
                    buffer = b""
                sock.sendall(build_request("GET", path, {"Connection": "keep-alive"} if keep_alive else None))
                while True:
                    parsed = parse_response(buffer)
                    if parsed:
                        break
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise ConnectionResetError("closed")
                    buffer += chunk
                r, used = parsed
                buffer = buffer[used:]
                # The held connections' sample, whatever its count: the kernel writes the table a
                # page per read, so while connections come and go a row may be missed or repeated.
                want = HEALTHZ if path == "/healthz" else b'{port="8080",tcp_version="4"} '
                if r.status != 200 or want not in r.body:
                    with lock:
                        problems.append((r.status, r.body[-200:]))
                with lock:
                    counts["replies"] += 1
                if not keep_alive or r.header("Connection") == "close":
                    sock.close()
                    sock = None
            except (ConnectionError, OSError) as exc:
                # After the stop began: refused or closed between replies, never a torn reply.
                if buffer:
                    with lock:
                        problems.append(f"torn reply: {exc!r} after {buffer[:100]!r}")
                if sock is not None:
                    sock.close()
                    sock = None
                if not stop.is_set() and d.running and not isinstance(exc, ConnectionRefusedError):
                    time.sleep(0.01)
                if isinstance(exc, ConnectionRefusedError):
                    return
        if sock is not None:
            sock.close()

    # Scrapes, half of them on kept-alive connections, and kept-alive health checks.
    kinds = [(True, "/metrics"), (False, "/metrics")] * 4 + [(True, "/healthz")] * 8
    threads = [threading.Thread(target=client, args=kind, daemon=True) for kind in kinds]
    for t in threads:
        t.start()
    wait_until(lambda: counts["replies"] >= 40, timeout=30, what="40 replies under load")
    assert not problems, problems[:3]

    wait_until(lambda: signals_caught(d.pid), timeout=2, what="the signal watcher")
    began = time.monotonic()
    d.send_signal(signal.SIGTERM)
    status = d.wait(timeout=5)
    took = time.monotonic() - began
    stop.set()
    for t in threads:
        t.join(5)
    assert status == 0, d.describe()
    print(f"\nSIGTERM to exit: {took:.3f}s after {counts['replies']} replies")
    assert took <= 1.1, took
    assert not problems, problems[:3]
    log = d.log()
    assert "Exit exporter server completed" in log
    assert ("Server gracefully stopped" in log) != ("Server shutdown timed out" in log)
    for s in idle:
        s.close()
    for c in held:
        c.close()
