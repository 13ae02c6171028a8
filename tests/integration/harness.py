"""Black-box test harness for conn_tally.

Every test gets a `Host`: a fresh network namespace with only `lo` up. Inside it
the test can

* open real TCP connections (IPv4, IPv6, IPv4-mapped) that stay open while the
  test runs, read the kernel's socket tables, and speak raw HTTP;
* create a `PrivateFs`: a private mount namespace, held open by a small holder
  process, where /etc is an overlay over the real /etc, /etc/vexa-exporter and
  /var/log are fresh tmpfs mounts, programs start in a private working
  directory, and optionally /proc is a tmpfs with crafted net/tcp and net/tcp6.
  Nothing written there reaches the machine's real files, and the files outlive
  the processes started in it, so a test can read the log after the daemon has
  exited;
* start the built daemon (or any program) in those namespaces with stdout and
  stderr captured to files, signal it, and wait for it with a time limit.

Sockets are made in the namespace by a short-lived thread that joins the
namespace with setns(2) (network namespaces are per thread), so no helper
process is needed for traffic. Every wait in this module is bounded in time.
Everything is torn down by `Host.close()`, which the `host` fixture calls even
when a test fails.
"""

from __future__ import annotations

import collections
import ctypes
import dataclasses
import ipaddress
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Iterable, Mapping, Optional, Sequence, TypeVar, Union

import pytest

NETNS_PREFIX = "ctit-"
DEFAULT_PORT = 9669
CONFIG_PATH = "/etc/vexa-exporter/conn-tally.yaml"
LOG_PATH = "/var/log/conn-tally.log"
# The daemon's connection monitor has a start watcher that writes one of these lines once,
# within about five seconds of the start: the monitor came up, or (at warn) it may not have.
MONITOR_START_LINES = ("TCP连接监控初始化完成", "TCP连接监控初始化可能未完成")
# How the messages begin that the socket-table passes and the connection monitor write on
# their own schedule (a tick stretched on a busy machine is logged at info): a test that
# compares a log with an earlier one leaves them out.
BACKGROUND_PREFIXES = ("新连接首次出现", "连接已关闭", "当前跟踪的连接数", "无效的连接地址格式", "获取",
                       "TCP 连接监控周期耗时", "TCP 连接监控扫描耗时", "当前监控的连接", "TCP连接监控初始化")
# Directories that are private inside every PrivateFs: writes there never reach
# the machine's real files (/etc is an overlay, /var/log a tmpfs mount).
PRIVATE_DIRS = ("/etc", "/var/log")
DEFAULT_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "C.UTF-8",
}

# Sanitizer settings of the test run (ASAN_OPTIONS, ...) reach every program started, so
# a sanitized daemon reports and exits as the run asks.
SANITIZER_ENV_NAMES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
# What a sanitizer writes to standard error when it finds a fault.
SANITIZER_REPORT = re.compile(
    r"ERROR: (?:Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error: "
    r"|SUMMARY: (?:Address|Leak|Thread|UndefinedBehavior)Sanitizer")


def sanitizer_env() -> dict:
    """The sanitizer settings of the test run's own environment."""
    return {name: os.environ[name] for name in SANITIZER_ENV_NAMES if name in os.environ}

# Socket states as /proc/net/tcp prints them (hex "01", "0A").
TCP_ESTABLISHED = 0x01
TCP_LISTEN = 0x0A

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_T = TypeVar("_T")


# ---------------------------------------------------------------------------
# Small utilities


def _tool(name: str) -> str:
    path = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin:/bin")
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


def _run(argv: Sequence[str], timeout: float = 10, check: bool = True,
         **kwargs) -> subprocess.CompletedProcess:
    """Runs a short command on the host, text output captured."""
    proc = subprocess.run(list(argv), capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc


def wait_until(predicate: Callable[[], _T], timeout: float = 5.0, interval: float = 0.02,
               what: str = "condition") -> _T:
    """Polls predicate until it returns a true value, which is returned.

    Raises TimeoutError after `timeout` seconds.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def require_root() -> None:
    if os.geteuid() != 0:
        pytest.skip("namespace tests need root")


def daemon_binary() -> str:
    """The daemon under test, from $CONN_TALLY_BIN; skips the test when unusable."""
    path = os.environ.get("CONN_TALLY_BIN", "")
    if not path:
        pytest.skip("CONN_TALLY_BIN is not set (run through `make integration`)")
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        pytest.skip(f"CONN_TALLY_BIN={path} is not an executable file (build it first)")
    return os.path.abspath(path)


def _pid_is_pytest(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"pytest" in f.read()
    except OSError:
        return False


def cleanup_stale_namespaces(include_own: bool = False) -> list[str]:
    """Deletes namespaces left by an earlier harness run that crashed.

    A namespace is ours when its name has our prefix; it is stale when the pytest
    process whose pid is in its name is gone (so parallel sessions are left alone).
    `include_own` also treats names with this process's pid as stale (a reused
    pid): only right for the session start, before any Host exists. Processes
    still inside a stale namespace were started by the harness and are killed.
    Returns the names removed.
    """
    ip = _tool("ip")
    removed = []
    for line in _run([ip, "netns", "list"]).stdout.splitlines():
        name = line.split(" ", 1)[0]
        if not name.startswith(NETNS_PREFIX):
            continue
        try:
            owner = int(name[len(NETNS_PREFIX):].split("-", 1)[0])
        except ValueError:
            owner = -1
        if owner == os.getpid() and not include_own:
            continue
        if owner != os.getpid() and _pid_is_pytest(owner):
            continue
        _kill_netns_processes(ip, name)
        _run([ip, "netns", "del", name], check=False)
        removed.append(name)
    return removed


def _kill_netns_processes(ip: str, name: str) -> None:
    pids = _run([ip, "netns", "pids", name], check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


# ---------------------------------------------------------------------------
# Socket tables


@dataclasses.dataclass(frozen=True)
class SockRow:
    """One row of /proc/net/tcp or /proc/net/tcp6, decoded."""
    local: Union[ipaddress.IPv4Address, ipaddress.IPv6Address]
    local_port: int
    remote: Union[ipaddress.IPv4Address, ipaddress.IPv6Address]
    remote_port: int
    state: int
    tx_queue: int = 0  # bytes sent and not yet acknowledged
    rx_queue: int = 0  # bytes received and not yet read by the socket's owner

    @property
    def established(self) -> bool:
        return self.state == TCP_ESTABLISHED


def _decode_addr(text: str):
    raw = bytes.fromhex(text)
    # The kernel prints each 32-bit word in host byte order.
    words = [raw[i:i + 4] for i in range(0, len(raw), 4)]
    if sys.byteorder == "little":
        words = [w[::-1] for w in words]
    packed = b"".join(words)
    return ipaddress.IPv4Address(packed) if len(packed) == 4 else ipaddress.IPv6Address(packed)


def parse_tcp_table(text: str) -> list[SockRow]:
    """Decodes the text of /proc/net/tcp or /proc/net/tcp6 (header line skipped)."""
    rows = []
    for line in text.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 4:
            continue
        local, lport = fields[1].split(":")
        remote, rport = fields[2].split(":")
        tx, _, rx = fields[4].partition(":") if len(fields) > 4 else ("0", "", "0")
        rows.append(SockRow(_decode_addr(local), int(lport, 16), _decode_addr(remote),
                            int(rport, 16), int(fields[3], 16), int(tx, 16), int(rx or "0", 16)))
    return rows


def established_by_port(rows: Iterable[SockRow]) -> collections.Counter:
    """Counts ESTABLISHED rows per local port."""
    return collections.Counter(r.local_port for r in rows if r.established)


# ---------------------------------------------------------------------------
# HTTP


@dataclasses.dataclass
class Response:
    version: str
    status: int
    reason: str
    headers: list[tuple[str, str]]  # in arrival order, names as sent
    body: bytes                     # de-chunked
    raw: bytes                      # the bytes of this response as received

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The first header of that name (case-insensitive), or default."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8")


def parse_response(data: bytes, head: bool = False,
                   eof: bool = False) -> Optional[tuple[Response, int]]:
    """Parses one HTTP/1.x response from the start of data.

    Returns (response, bytes consumed), or None while the response is incomplete.
    `head`: the request was HEAD, so no body follows. `eof`: the peer has closed,
    so a body without length runs to the end of data. Raises ValueError on bytes
    that are not an HTTP response.
    """
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
        raise ValueError(f"not an HTTP status line: {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        key, sep, value = line.partition(":")
        if not sep:
            raise ValueError(f"malformed header line: {line!r}")
        headers.append((key, value.strip()))
    resp = Response(parts[0], int(parts[1]), parts[2] if len(parts) > 2 else "", headers, b"", b"")
    pos = end + 4
    length = resp.header("Content-Length")
    if head or resp.status in (204, 304) or 100 <= resp.status < 200:
        body_end = pos
    elif "chunked" in (resp.header("Transfer-Encoding") or "").lower():
        body = bytearray()
        while True:
            line_end = data.find(b"\r\n", pos)
            if line_end < 0:
                return None
            size = int(data[pos:line_end].split(b";")[0].strip(), 16)
            pos = line_end + 2
            if size == 0:
                # Trailers (none expected) end with an empty line.
                trailer_end = data.find(b"\r\n", pos)
                if trailer_end < 0:
                    return None
                while trailer_end != pos:
                    pos = trailer_end + 2
                    trailer_end = data.find(b"\r\n", pos)
                    if trailer_end < 0:
                        return None
                body_end = trailer_end + 2
                break
            if len(data) < pos + size + 2:
                return None
            body += data[pos:pos + size]
            pos += size + 2
        resp.body = bytes(body)
        resp.raw = data[:body_end]
        return resp, body_end
    elif length is not None:
        body_end = pos + int(length)
        if len(data) < body_end:
            return None
    elif eof:
        body_end = len(data)
    else:
        return None
    resp.body = data[pos:body_end]
    resp.raw = data[:body_end]
    return resp, body_end


def build_request(method: str, path: str, headers: Optional[Mapping[str, str]] = None,
                  body: bytes = b"", version: str = "HTTP/1.1", host: str = "localhost") -> bytes:
    """An HTTP request as bytes; adds Host, Connection: close and Content-Length
    (when there is a body) unless headers name them."""
    merged = {"Host": host, "Connection": "close"}
    if body:
        merged["Content-Length"] = str(len(body))
    merged.update(headers or {})
    head = f"{method} {path} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in merged.items())
    return head.encode("latin-1") + b"\r\n" + body


class HttpClient:
    """One client connection (made by Host.http_client) with a receive buffer."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = b""  # received, not yet parsed

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def _fill(self, deadline: float) -> bool:
        """Receives more bytes; False when the peer has closed."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout
        self.sock.settimeout(remaining)
        chunk = self.sock.recv(65536)
        self.buffer += chunk
        return bool(chunk)

    def read_response(self, head: bool = False, timeout: float = 5.0) -> Response:
        """The next whole response; fails the test on timeout or an early close."""
        deadline = time.monotonic() + timeout
        open_ = True
        try:
            while True:
                parsed = parse_response(self.buffer, head, eof=not open_)
                if parsed:
                    self.buffer = self.buffer[parsed[1]:]
                    return parsed[0]
                if not open_:
                    pytest.fail(f"connection closed before a whole response: {self.buffer!r}")
                open_ = self._fill(deadline)
        except socket.timeout:
            pytest.fail(f"no whole response within {timeout}s; received {self.buffer!r}")

    def read_until_closed(self, timeout: float = 5.0) -> bytes:
        """Everything until the peer closes (or resets); fails the test on timeout."""
        deadline = time.monotonic() + timeout
        try:
            while self._fill(deadline):
                pass
        except socket.timeout:
            pytest.fail(f"connection not closed within {timeout}s; received {self.buffer!r}")
        except ConnectionResetError:
            pass
        data, self.buffer = self.buffer, b""
        return data

    def send_while_reading(self, data: bytes, timeout: float = 5.0) -> bytes:
        """Sends data while taking in what the peer answers, until it closes (or resets).
        A server may answer and close before it has read all of a large request; a client
        that reads only once everything is sent would lose that answer to the reset. Fails
        the test on timeout."""
        deadline = time.monotonic() + timeout
        rest = memoryview(data)
        received = [self.buffer]
        self.buffer = b""
        self.sock.setblocking(False)
        try:
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    pytest.fail(f"connection not closed within {timeout}s; received {b''.join(received)!r}")
                pending = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0
                readable, writable, _ = select.select([self.sock], [self.sock] if rest else [], [],
                                                      0 if pending else remaining)
                if writable and rest:
                    try:
                        rest = rest[self.sock.send(rest[:65536]):]
                    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass
                    except OSError:
                        rest = rest[:0]  # refused the rest; its answer may still be on the way
                if readable or pending:
                    try:
                        chunk = self.sock.recv(65536)
                    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        continue
                    except ConnectionResetError:
                        break
                    if not chunk:
                        break
                    received.append(chunk)
        finally:
            self.sock.setblocking(True)
        return b"".join(received)

    def close(self) -> None:
        self.sock.close()


# ---------------------------------------------------------------------------
# Processes


def _default_signals() -> None:
    # Runs in the child before exec: a pytest started in the background inherits
    # SIGINT ignored, which would otherwise pass on to the program under test.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


class Process:
    """A process started by the harness, stdout and stderr captured to files."""

    def __init__(self, argv: Sequence[str], prefix: Sequence[str], workdir: Path, label: str,
                 env: Optional[Mapping[str, str]] = None, cwd: Optional[Path] = None):
        self.argv = list(argv)
        workdir.mkdir(parents=True, exist_ok=True)
        self.stdout_path = workdir / f"{label}.stdout"
        self.stderr_path = workdir / f"{label}.stderr"
        full_env = dict(DEFAULT_ENV)
        full_env.update(sanitizer_env())
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self._popen = subprocess.Popen(list(prefix) + self.argv, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=err, env=full_env, cwd=cwd,
                                           start_new_session=True, preexec_fn=_default_signals)
        self.pid = self._popen.pid
        # The launchers (ip, nsenter, env) exec each other and then the program in
        # the same pid; wait for the last exec so that signals reach the program.
        launchers = {p.encode() for p in prefix if p.startswith("/")}
        wanted = [a.encode() for a in self.argv]
        wait_until(lambda: self._exec_done(launchers, wanted), timeout=5,
                   what=f"exec of {self.argv[0]}")

    def _exec_done(self, launchers: set, wanted: list) -> bool:
        if self._popen.poll() is not None:
            return True
        try:
            with open(f"/proc/{self.pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")[:-1]
        except OSError:
            return True
        return args == wanted or not args or args[0] not in launchers

    @property
    def returncode(self) -> Optional[int]:
        """Exit status, -N when killed by signal N, None while running."""
        return self._popen.poll()

    @property
    def running(self) -> bool:
        return self._popen.poll() is None

    @property
    def stdout(self) -> str:
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    @property
    def stderr(self) -> str:
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def sanitizer_report(self) -> Optional[str]:
        """The standard error text from the first sanitizer finding on, or None."""
        text = self.stderr
        found = SANITIZER_REPORT.search(text)
        if found is None:
            return None
        start = text.rfind("\n", 0, found.start()) + 1
        return text[start:]

    def describe(self) -> str:
        return (f"{self.argv} rc={self.returncode}\n--- stdout ---\n{self.stdout}"
                f"\n--- stderr ---\n{self.stderr}")

    def send_signal(self, sig: int = signal.SIGTERM) -> None:
        if self.running:
            os.kill(self.pid, sig)

    def wait(self, timeout: float = 5.0) -> int:
        """Waits for exit and returns the status; fails the test on timeout."""
        try:
            return self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"process did not exit within {timeout}s: {self.describe()}")

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 5.0) -> int:
        """Sends sig and waits for exit."""
        self.send_signal(sig)
        return self.wait(timeout)

    def wait_output(self, text: str, stream: str = "stdout", timeout: float = 5.0) -> str:
        """Waits until text appears on stdout or stderr; returns that stream's text.

        Fails at once if the process exits without printing it."""
        path = self.stdout_path if stream == "stdout" else self.stderr_path

        def seen():
            alive = self.running  # read after this check: final once the process is gone
            content = path.read_bytes().decode("utf-8", "replace")
            if text in content:
                return content
            if not alive:
                pytest.fail(f"process exited without printing {text!r} on {stream}: {self.describe()}")
            return None
        try:
            return wait_until(seen, timeout, what=f"{text!r} on {stream}")
        except TimeoutError:
            pytest.fail(f"{text!r} not on {stream} within {timeout}s: {self.describe()}")

    def kill(self) -> None:
        if self.running:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self._popen.wait(5)
        except subprocess.TimeoutExpired:
            pass


class Daemon(Process):
    """The daemon under test, running in a PrivateFs of a Host."""

    def __init__(self, fs: "PrivateFs", *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.fs = fs
        self.host = fs.host

    def wait_port(self, port: int = DEFAULT_PORT, addr: str = "127.0.0.1", timeout: float = 5.0) -> None:
        """Waits until the daemon accepts connections on port; fails the test if it
        exits first or the time runs out."""
        self.host.wait_port(port, addr, timeout, process=self)

    def log(self, path: str = LOG_PATH) -> str:
        """The log file's text ("" while it does not exist)."""
        return self.fs.read_text(path) if self.fs.exists(path) else ""

    def log_files(self, path: str = LOG_PATH) -> list[str]:
        """Names in the log directory that begin with the log file's name, sorted."""
        directory, base = os.path.split(path)
        return sorted(n for n in self.fs.listdir(directory) if n.startswith(base))

    def wait_log(self, text: str, path: str = LOG_PATH, timeout: float = 5.0) -> str:
        def seen():
            alive = self.running
            content = self.log(path)
            if text in content:
                return content
            if not alive:
                pytest.fail(f"daemon exited without logging {text!r}: {content!r}\n{self.describe()}")
            return None
        try:
            return wait_until(seen, timeout, what=f"{text!r} in {path}")
        except TimeoutError:
            pytest.fail(f"{text!r} not in {path} within {timeout}s: {self.log(path)!r}\n{self.describe()}")

    def signals_caught(self) -> bool:
        """True when the daemon has handlers for SIGINT and SIGTERM (its SigCgt mask)."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
        except (OSError, StopIteration):
            return False
        return all(mask & (1 << (s - 1)) for s in (signal.SIGINT, signal.SIGTERM))

    def wait_started_and_quiet(self, port: int = DEFAULT_PORT, addr: str = "127.0.0.1",
                               timeout: float = 10.0, path: str = LOG_PATH) -> None:
        """Waits for every event of the daemon's start: it accepts on port, its signal
        watcher is in place, and its connection monitor's start watcher has written its
        one line (MONITOR_START_LINES), on stderr when that came before the switch to the
        log file, else in the file at `path`. From then on the daemon writes only what
        requests and its monitor's ticks cause, so a log, a body or a file taken now can
        be compared with a later one. The watcher's line is at info (at warn after five
        seconds without a monitor): with the log level above info, wait_port alone is all
        there is to wait for. Fails the test if the daemon exits or the time runs out."""
        deadline = time.monotonic() + timeout
        self.wait_port(port, addr, timeout)

        def started():
            alive = self.running
            if (self.signals_caught()
                    and any(line in self.stderr or line in self.log(path) for line in MONITOR_START_LINES)):
                return True
            if not alive:
                pytest.fail(f"daemon exited while starting: {self.log(path)!r}\n{self.describe()}")
            return False
        remaining = max(deadline - time.monotonic(), 0.1)
        try:
            wait_until(started, remaining, what="the daemon's start events")
        except TimeoutError:
            pytest.fail(f"daemon not started and quiet within {timeout}s (signal handlers: "
                        f"{self.signals_caught()}): {self.log(path)!r}\n{self.describe()}")


# ---------------------------------------------------------------------------
# Private file system (mount namespace)

_HOLDER_SCRIPT = r"""
set -e
mount -t tmpfs -o mode=0700 tmpfs "$1"
mkdir "$1/upper" "$1/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
mkdir -p /etc/vexa-exporter
mount -t tmpfs -o mode=0755 tmpfs /etc/vexa-exporter
mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir -m 0777 "$1/cwd"
if [ "$2" = crafted-proc ]; then
  mount -t tmpfs -o mode=0555 tmpfs /proc
  mkdir -m 0555 /proc/net
fi
echo ready
read _ || true
"""


class PrivateFs:
    """A private mount namespace inside a Host's network namespace.

    /etc is an overlay over the real /etc; /etc/vexa-exporter and /var/log are
    empty tmpfs mounts; `cwd` is an empty private directory (in a tmpfs mounted
    over a pytest tmp directory; seen empty from outside), the default working
    directory of programs started here; with `proc_net` given, /proc is a tmpfs holding only
    net/tcp and net/tcp6 with the given texts (a None text leaves the file out).
    A holder process keeps the namespace alive until close(), so files can be
    prepared before and read after the programs that run in it. Paths given to
    the file helpers are as seen inside the namespace.
    """

    def __init__(self, host: "Host", proc_net: Optional[Mapping[str, Optional[Union[str, bytes]]]] = None):
        self.host = host
        self.crafted_proc = proc_net is not None
        self._index = host._next_index()
        scratch = host.workdir / f"fs{self._index}"
        scratch.mkdir(parents=True)
        self.scratch = str(scratch)
        self.cwd = f"{scratch}/cwd"
        mode = "crafted-proc" if self.crafted_proc else "real-proc"
        self._holder = subprocess.Popen(
            [host._ip, "netns", "exec", host.name, _tool("unshare"), "-m", "--propagation", "private",
             "/bin/sh", "-c", _HOLDER_SCRIPT, "holder", str(scratch), mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.pid = self._holder.pid
        ready, _, _ = select.select([self._holder.stdout], [], [], 10)
        line = self._holder.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            self._holder.kill()
            self._holder.wait(5)
            err = self._holder.stderr.read().decode(errors="replace")
            self.close()
            raise RuntimeError(f"private mount namespace set-up failed: {err.strip()}")
        if proc_net is not None:
            for name, text in proc_net.items():
                if text is not None:
                    self.write(f"/proc/net/{name}", text)

    # -- files -------------------------------------------------------------

    def path(self, inside: str) -> Path:
        """The host's view of a path inside the namespace (through /proc/<holder>/root).

        Read through it freely; write only with write(), which refuses paths that
        would reach the real file system."""
        if not inside.startswith("/"):
            raise ValueError(f"absolute path expected: {inside}")
        return Path(f"/proc/{self.pid}/root{inside}")

    def _writable(self, inside: str) -> Path:
        norm = os.path.normpath(inside)
        roots = PRIVATE_DIRS + (self.scratch,) + (("/proc",) if self.crafted_proc else ())
        if not any(norm == r or norm.startswith(r + "/") for r in roots):
            raise ValueError(f"{inside} is not in a private directory {roots}")
        return self.path(norm)

    def write(self, inside: str, data: Union[str, bytes], mode: Optional[int] = None) -> None:
        """Writes a file (parents created) inside the namespace; optional chmod."""
        target = self._writable(inside)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(target, mode)

    def mkdir(self, inside: str, mode: int = 0o755) -> None:
        target = self._writable(inside)
        target.mkdir(parents=True, exist_ok=True)
        os.chmod(target, mode)

    def remove(self, inside: str) -> None:
        target = self._writable(inside)
        if target.is_dir() and not target.is_symlink():
            shutil.rmtree(target)
        else:
            target.unlink()

    def read_bytes(self, inside: str) -> bytes:
        return self.path(inside).read_bytes()

    def read_text(self, inside: str) -> str:
        return self.read_bytes(inside).decode("utf-8", "replace")

    def exists(self, inside: str) -> bool:
        return self.path(inside).exists()

    def listdir(self, inside: str) -> list[str]:
        return sorted(os.listdir(self.path(inside)))

    # -- processes ---------------------------------------------------------

    def _nsenter(self, cwd: Optional[str], uid: Optional[int], gid: Optional[int]) -> list[str]:
        # nsenter's own -w opens the directory before entering the namespace, so
        # the change of directory is left to env, which runs inside and execs.
        prefix = [_tool("nsenter"), "-t", str(self.pid), "-m", "-n"]
        if gid is not None:
            prefix += ["-G", str(gid)]
        if uid is not None:
            prefix += ["-S", str(uid)]
        # A program run as another user cannot enter the private directory (it
        # lies below pytest's 0700 tmp directory) and starts in "/", where it
        # cannot write either.
        default_cwd = self.cwd if uid is None else "/"
        return prefix + ["--", _tool("env"), "-C", cwd or default_cwd]

    def run(self, argv: Sequence[str], timeout: float = 10, cwd: Optional[str] = None,
            uid: Optional[int] = None, gid: Optional[int] = None) -> subprocess.CompletedProcess:
        """Runs a short command in the namespaces; output captured, no check."""
        return _run(self._nsenter(cwd, uid, gid) + list(argv), timeout=timeout, check=False,
                    env=dict(DEFAULT_ENV))

    def spawn(self, argv: Sequence[str], env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
              uid: Optional[int] = None, gid: Optional[int] = None) -> Process:
        """Starts a program in the namespaces, killed at teardown if still running.

        Working directory: cwd, else self.cwd (root) or "/" (another uid)."""
        proc = Process(argv, self._nsenter(cwd, uid, gid), self.host.workdir,
                       f"proc{self.host._next_index()}", env)
        self.host._processes.append(proc)
        return proc

    def start_daemon(self, args: Sequence[str] = (), env: Optional[Mapping[str, str]] = None,
                     config: Optional[str] = None, config_path: str = CONFIG_PATH,
                     files: Optional[Mapping[str, Union[str, bytes]]] = None, cwd: Optional[str] = None,
                     uid: Optional[int] = None, gid: Optional[int] = None) -> Daemon:
        """Writes the config text (if any) and files, then starts the daemon with args.

        Run as another user (uid), the daemon is started from a copy that user can reach."""
        binary = daemon_binary()
        if uid is not None:
            binary = self.host.reachable_copy(binary)
        if config is not None:
            self.write(config_path, config)
        for inside, data in (files or {}).items():
            self.write(inside, data)
        daemon = Daemon(self, [binary, *args], self._nsenter(cwd, uid, gid), self.host.workdir,
                        f"daemon{self.host._next_index()}", env)
        self.host._processes.append(daemon)
        return daemon

    def close(self) -> None:
        if self._holder.poll() is None:
            try:
                self._holder.stdin.close()
                self._holder.wait(2)
            except (subprocess.TimeoutExpired, OSError):
                self._holder.kill()
                self._holder.wait(5)
        for stream in (self._holder.stdout, self._holder.stderr, self._holder.stdin):
            stream.close()


# ---------------------------------------------------------------------------
# Host (network namespace)


@dataclasses.dataclass
class Connection:
    """One open TCP connection: both ends are held by the test process."""
    client: socket.socket
    server: socket.socket

    @property
    def client_port(self) -> int:
        return self.client.getsockname()[1]

    def close(self) -> None:
        self.client.close()
        self.server.close()


# kind -> (listener family, listener address, v6only, client family, client address)
_KINDS = {
    "ipv4": (socket.AF_INET, "127.0.0.1", None, socket.AF_INET, "127.0.0.1"),
    "ipv6": (socket.AF_INET6, "::1", 1, socket.AF_INET6, "::1"),
    "mapped": (socket.AF_INET6, "::", 0, socket.AF_INET, "127.0.0.1"),
}


class Host:
    """A fresh network namespace (only lo, up) and everything the test starts in it."""

    _counter = 0

    def __init__(self, workdir: Path):
        require_root()
        self._ip = _tool("ip")
        Host._counter += 1
        self.name = f"{NETNS_PREFIX}{os.getpid()}-{Host._counter}"
        self.workdir = workdir
        self._index = 0
        self._processes: list[Process] = []
        self._filesystems: list[PrivateFs] = []
        self._sockets: list[socket.socket] = []
        self._listeners: dict[int, tuple[str, socket.socket]] = {}
        self._shared_dir: Optional[str] = None
        _run([self._ip, "netns", "add", self.name])
        try:
            _run([self._ip, "-n", self.name, "link", "set", "lo", "up"])
        except Exception:
            _run([self._ip, "netns", "del", self.name], check=False)
            raise

    def _next_index(self) -> int:
        self._index += 1
        return self._index

    # -- running code in the namespace ------------------------------------

    def in_netns(self, fn: Callable[[], _T], timeout: float = 5.0) -> _T:
        """Calls fn on a short-lived thread that has joined the network namespace.

        Sockets it creates belong to the namespace and may then be used from any
        thread; /proc/thread-self/net shows the namespace's tables."""
        result: dict = {}

        def body():
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY | os.O_CLOEXEC)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        err = ctypes.get_errno()
                        raise OSError(err, f"setns: {os.strerror(err)}")
                finally:
                    os.close(fd)
                result["value"] = fn()
            except BaseException as exc:  # handed to the caller
                result["error"] = exc

        thread = threading.Thread(target=body, name=f"netns-{self.name}", daemon=True)
        thread.start()
        thread.join(timeout)
        if thread.is_alive():
            raise TimeoutError(f"call in namespace {self.name} took longer than {timeout}s")
        if "error" in result:
            raise result["error"]
        return result["value"]

    def socket(self, family: int = socket.AF_INET, type: int = socket.SOCK_STREAM) -> socket.socket:
        """A socket in the namespace, closed at teardown."""
        sock = self.in_netns(lambda: socket.socket(family, type))
        self._sockets.append(sock)
        return sock

    def run(self, argv: Sequence[str], timeout: float = 10) -> subprocess.CompletedProcess:
        """Runs a short command in the network namespace only; output captured."""
        return _run([self._ip, "netns", "exec", self.name, *argv], timeout=timeout, check=False,
                    env=dict(DEFAULT_ENV))

    def spawn(self, argv: Sequence[str], env: Optional[Mapping[str, str]] = None,
              cwd: Optional[Path] = None) -> Process:
        """Starts a program in the network namespace only (host file system)."""
        proc = Process(argv, [self._ip, "netns", "exec", self.name], self.workdir,
                       f"proc{self._next_index()}", env, cwd)
        self._processes.append(proc)
        return proc

    # -- private file systems and the daemon ------------------------------

    def reachable_copy(self, path: str) -> str:
        """A copy of the file at `path` that every user can read and run, for programs
        started as another user: the checkout, like pytest's tmp directory, may lie below
        a directory that only root can enter (root's home, mode 0700). The copy lives in
        a directory of its own in /tmp and is removed by close()."""
        if self._shared_dir is None:
            self._shared_dir = tempfile.mkdtemp(prefix=f"{NETNS_PREFIX}{os.getpid()}-", dir="/tmp")
            os.chmod(self._shared_dir, 0o755)
        target = os.path.join(self._shared_dir, os.path.basename(path))
        if not os.path.exists(target):
            shutil.copyfile(path, target)
            os.chmod(target, 0o755)
        return target

    def private_fs(self, proc_net: Optional[Mapping[str, Optional[Union[str, bytes]]]] = None) -> PrivateFs:
        """A new private mount namespace in this network namespace (see PrivateFs)."""
        fs = PrivateFs(self, proc_net)
        self._filesystems.append(fs)
        return fs

    def start_daemon(self, args: Sequence[str] = (), env: Optional[Mapping[str, str]] = None,
                     config: Optional[str] = None, config_path: str = CONFIG_PATH,
                     files: Optional[Mapping[str, Union[str, bytes]]] = None,
                     proc_net: Optional[Mapping[str, Optional[Union[str, bytes]]]] = None,
                     fs: Optional[PrivateFs] = None, **kwargs) -> Daemon:
        """Starts the daemon in fs, or in a new PrivateFs made with proc_net."""
        if fs is None:
            daemon_binary()  # skip before building namespaces
            fs = self.private_fs(proc_net)
        elif proc_net is not None:
            raise ValueError("proc_net applies to a new PrivateFs only")
        return fs.start_daemon(args, env, config, config_path, files, **kwargs)

    # -- connections ------------------------------------------------------

    def listen(self, port: int, kind: str = "ipv4") -> socket.socket:
        """A listening socket for kind "ipv4" (127.0.0.1), "ipv6" (::1, v6 only) or
        "mapped" (:: dual-stack, reached by IPv4 clients); reused per port."""
        if port in self._listeners:
            held_kind, sock = self._listeners[port]
            if held_kind != kind:
                raise ValueError(f"port {port} already listens as {held_kind}")
            return sock
        family, addr, v6only, _, _ = _KINDS[kind]
        sock = self.socket(family)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if v6only is not None:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
        sock.bind((addr, port))
        sock.listen(128)
        sock.settimeout(5)
        self._listeners[port] = (kind, sock)
        return sock

    def open_connections(self, port: int, count: int = 1, kind: str = "ipv4",
                         client_port: Optional[int] = None) -> list[Connection]:
        """Opens count ESTABLISHED connections to a harness listener on port.

        The server ends have local port `port`; the client ends have ephemeral
        ports, or client_port, client_port + 1, ... when given. For "mapped" the
        server ends show in tcp6 as ::ffff:127.0.0.1 and the clients in tcp."""
        listener = self.listen(port, kind)
        _, _, _, client_family, client_addr = _KINDS[kind]
        conns = []
        for i in range(count):
            client = self.socket(client_family)
            client.settimeout(5)
            if client_port is not None:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                client.bind((client_addr, client_port + i))
            client.connect((client_addr, port))
            server, _ = listener.accept()
            self._sockets.append(server)
            conns.append(Connection(client, server))
        return conns

    def connect(self, port: int, addr: str = "127.0.0.1", timeout: float = 5.0) -> socket.socket:
        """A client socket connected to addr:port in the namespace (e.g. to the daemon)."""
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        sock = self.socket(family)
        sock.settimeout(timeout)
        sock.connect((addr, port))
        return sock

    def port_open(self, port: int = DEFAULT_PORT, addr: str = "127.0.0.1") -> bool:
        """True when addr:port accepts a connection now (the probe is closed at once)."""
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        sock = self.in_netns(lambda: socket.socket(family))
        try:
            sock.settimeout(0.5)
            sock.connect((addr, port))
            return True
        except OSError:
            return False
        finally:
            sock.close()

    def wait_port(self, port: int = DEFAULT_PORT, addr: str = "127.0.0.1", timeout: float = 5.0,
                  process: Optional[Process] = None) -> None:
        """Waits until addr:port accepts connections; fails the test on timeout or
        when `process` exits first."""
        def accepts():
            if process is not None and not process.running:
                pytest.fail(f"process exited before listening on {port}: {process.describe()}")
            return self.port_open(port, addr)
        try:
            wait_until(accepts, timeout, interval=0.02, what=f"{addr}:{port} to accept")
        except TimeoutError:
            pytest.fail(f"{addr}:{port} did not accept within {timeout}s"
                        + (f": {process.describe()}" if process else ""))

    # -- HTTP ---------------------------------------------------------------

    def http_client(self, port: int, addr: str = "127.0.0.1", timeout: float = 5.0) -> "HttpClient":
        """An open client connection for keep-alive, pipelined or partial requests."""
        return HttpClient(self.connect(port, addr, timeout))

    def http(self, port: int, request: bytes, addr: str = "127.0.0.1", timeout: float = 5.0) -> Response:
        """Sends raw request bytes on a new connection and returns the first response.

        Reads until that response is complete (by its length or chunking) or the
        server closes; fails the test after `timeout` seconds."""
        client = self.http_client(port, addr, timeout)
        try:
            client.send(request)
            return client.read_response(head=request.lstrip().upper().startswith(b"HEAD "),
                                        timeout=timeout)
        finally:
            client.close()

    def request(self, port: int, path: str = "/", method: str = "GET",
                headers: Optional[Mapping[str, str]] = None, body: bytes = b"",
                addr: str = "127.0.0.1", timeout: float = 5.0) -> Response:
        """One HTTP/1.1 request with Connection: close (see build_request)."""
        return self.http(port, build_request(method, path, headers, body), addr, timeout)

    # -- Prometheus ---------------------------------------------------------

    def start_prometheus(self, binary: str, config: str, workdir: Path, port: int = 9090,
                         timeout: float = 15.0) -> Process:
        """A Prometheus server in this namespace on 127.0.0.1:port with the configuration
        text `config` (written to workdir/prometheus.yml, its storage under workdir/tsdb),
        once it says it is ready."""
        path = Path(workdir) / "prometheus.yml"
        path.write_text(config)
        server = self.spawn([binary, f"--config.file={path}", f"--storage.tsdb.path={Path(workdir) / 'tsdb'}",
                             f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"])
        self.wait_port(port, timeout=timeout, process=server)
        wait_until(lambda: self.request(port, "/-/ready").status == 200, timeout=timeout, interval=0.2,
                   what="Prometheus to be ready")
        return server

    # -- kernel tables ------------------------------------------------------

    def proc_net(self, name: str = "tcp") -> str:
        """The kernel's /proc/net/<name> for this namespace, as text."""
        return self.in_netns(lambda: Path(f"/proc/thread-self/net/{name}").read_text())

    def tcp_table(self, v6: bool = False) -> list[SockRow]:
        return parse_tcp_table(self.proc_net("tcp6" if v6 else "tcp"))

    def wait_read(self, sock: socket.socket, timeout: float = 5.0) -> None:
        """Waits until the peer of the connected socket `sock` (made in this namespace) has
        read every byte sent on it: ours shows nothing unacknowledged and the peer's end an
        empty receive queue (bytes sent to a connection not yet accepted wait in that
        queue, so this also means accepted). Fails the test on timeout."""
        ours, theirs = sock.getsockname()[1], sock.getpeername()[1]
        v6 = sock.family == socket.AF_INET6

        def read():
            rows = self.tcp_table(v6)
            sent = [r for r in rows if (r.local_port, r.remote_port) == (ours, theirs)]
            peer = [r for r in rows if (r.local_port, r.remote_port) == (theirs, ours)]
            return sent and peer and sent[0].tx_queue == 0 and peer[0].rx_queue == 0
        try:
            wait_until(read, timeout, what=f"the peer on port {theirs} to read what was sent")
        except TimeoutError:
            pytest.fail(f"the peer on port {theirs} did not read what was sent within {timeout}s")

    # -- teardown -----------------------------------------------------------

    def sanitizer_reports(self) -> list[str]:
        """Each started program's sanitizer findings on standard error, with its argv."""
        return [f"{proc.argv}:\n{report}" for proc in self._processes
                if (report := proc.sanitizer_report()) is not None]

    def close(self) -> None:
        """Kills what runs in the namespace, closes sockets, deletes the namespace."""
        for proc in self._processes:
            proc.kill()
        for fs in self._filesystems:
            fs.close()
        for sock in self._sockets:
            sock.close()
        _kill_netns_processes(self._ip, self.name)
        _run([self._ip, "netns", "del", self.name], check=False)
        if self._shared_dir is not None:
            shutil.rmtree(self._shared_dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# The daemon's log file

# One record's first line: "[LEVEL] <RFC 3339 time>  [<source>:<line>]:  <message>"
# (the caller group is left out when the record has none).
_LOG_LINE = re.compile(
    r"\[(PANIC|FATAL|ERROR|WARNING|INFO|DEBUG|TRACE|UNKNOWN)\] "
    r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{0,8}[1-9])?(?:Z|[+-]\d\d:\d\d))  "
    r"(?:\[(.+?):(\d+)\])?:  (.*)")


@dataclasses.dataclass
class LogRecord:
    level: str           # as written: "INFO", "WARNING", ...
    time: str            # as written, RFC 3339
    source: Optional[str]  # the caller's source path, None without a caller
    line: Optional[int]
    message: str         # line feeds inside or at the end kept


def parse_log(text: str) -> list[LogRecord]:
    """The records of a log file's text, in order.

    Every record ends with a line feed; a line that does not begin a record
    continues the message before it (so a message ending in a line feed shows as
    an empty line). Raises ValueError when the text does not begin with a record."""
    if not text:
        return []
    if text.endswith("\n"):
        text = text[:-1]
    records: list[LogRecord] = []
    for line in text.split("\n"):
        m = _LOG_LINE.fullmatch(line)
        if m:
            records.append(LogRecord(m[1], m[2], m[3], int(m[4]) if m[4] else None, m[5]))
        elif records:
            records[-1].message += "\n" + line
        else:
            raise ValueError(f"log does not begin with a record: {line!r}")
    return records

