"""Shared pieces of the whole-daemon benchmarks (scrape_vs_read.py, daemon_vs_peers.py):
namespaces, starting and stopping processes, the tools in bench/ (hold_connections,
read_table), per-thread CPU and memory of a running process, and a small HTTP client.

Everything runs as root inside namespaces the scripts make themselves: a private mount
namespace (so an installed configuration directory is hidden from the daemon) and a fresh
network namespace per connection count, which vanish with their last process. Processes
started through `start` die with the script (PR_SET_PDEATHSIG). Every wait has a timeout.
"""

import ctypes
import os
import platform
import resource
import select
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time
import zlib

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1
DAEMON_PORT = 9669
METRIC = b"netstat_tcp_longterm_connections_total{"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

libc = ctypes.CDLL(None, use_errno=True)


class Timeout(Exception):
    pass


def check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def die_with_parent():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def private_mounts(etc_dir):
    """A mount namespace of our own; an existing configuration directory is hidden under an
    empty tmpfs so the daemon reads the configuration given with --config."""
    check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    check(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    if os.path.isdir(etc_dir):
        check(libc.mount(b"tmpfs", etc_dir.encode(), b"tmpfs", 0, b"mode=0755"), f"mount tmpfs {etc_dir}")


def fresh_network_namespace(reserved_ports=f"{DAEMON_PORT}-{DAEMON_PORT + 1}"):
    """Moves this process into a new network namespace with loopback up. reserved_ports (the
    kernel's list syntax, "9669-9670,9100") are kept out of the ephemeral range."""
    check(libc.unshare(CLONE_NEWNET), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    # Ephemeral ports for the client ends; the server ports lie below this range, and the
    # daemons' ports are kept out of it. A client port is taken once per server port, so
    # 64,000 ports and hold_connections' 100 server ports hold far more than 200,000.
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("1024 65535\n")
    with open("/proc/sys/net/ipv4/ip_local_reserved_ports", "w") as f:
        f.write(f"{reserved_ports}\n")


def raise_open_file_limit():
    """Soft RLIMIT_NOFILE := hard; children inherit it. Returns the new soft limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def start(argv, **kwargs):
    return subprocess.Popen(argv, preexec_fn=die_with_parent, **kwargs)


def stop(proc, sig=signal.SIGTERM, timeout=30):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def wait_line(stream, prefix, timeout):
    ready, _, _ = select.select([stream], [], [], timeout)
    line = stream.readline() if ready else b""
    if not line.startswith(prefix):
        raise RuntimeError(f"expected {prefix!r}, got {line!r}")
    return line


def wait_port(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{proc.args[0]} not listening on {port} after {timeout}s")


def start_holder(hold_connections, n, first_port, server_ports, timeout=300, kind="4"):
    """hold_connections with n connections ("4", "6" or "mapped": see the program), once they
    are all open. End it with stop_holder."""
    holder = start([hold_connections, str(n), str(first_port), str(server_ports), kind], stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE)
    try:
        wait_line(holder.stdout, b"ready", timeout=timeout)
    except BaseException:
        stop_holder(holder)
        raise
    return holder


def arm_time_limit(seconds, program):
    """Raises Timeout in the main thread once `seconds` have passed; SIGTERM ends the run
    through sys.exit, so the namespaces' processes are cleaned up either way."""
    def out_of_time(signum, frame):
        raise Timeout(f"time limit of {seconds}s reached")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(f"{program}: terminated"))
    signal.alarm(seconds)


def stop_holder(holder):
    holder.stdin.close()
    try:
        holder.wait(60)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait(10)


# ---------------------------------------------------------------------------
# Per-thread CPU and memory of a running process


def thread_cpu_ns(pid):
    """CPU time of each thread of pid: tid → ns (from /proc/<pid>/task/*/schedstat)."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                times[int(tid)] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return times


def process_cpu_ns(pid):
    """CPU time of the whole process pid, threads that have ended included (its CPU-time
    clock, CPUCLOCK_SCHED: the same exact run time schedstat gives per thread)."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def cpu_ns(pid, exclude=()):
    """CPU time of the process pid, threads that have ended included, less that of the
    threads in exclude (e.g. a monitor thread that works on its own)."""
    total = process_cpu_ns(pid)
    if exclude:
        total -= sum(ns for tid, ns in thread_cpu_ns(pid).items() if tid in exclude)
    return total


def thread_user_system_ms(pid, tid):
    """(user ms, system ms) of one thread, from /proc/<pid>/task/<tid>/stat (utime, stime; the
    kernel splits the thread's exact run time between them in the ratio of its tick samples)."""
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) * 1e3 / CLOCK_TICKS, int(fields[12]) * 1e3 / CLOCK_TICKS


def monitor_threads(pid, idle_seconds=2.5, share=0.2):
    """The connection monitor's threads: those that work while no request comes in (the
    monitor reads the table once a second, and a thread that helps it, if any, works then
    too), busiest first; a thread counts when it used at least `share` of the busiest one's
    time. Empty when no thread works."""
    before = thread_cpu_ns(pid)
    time.sleep(idle_seconds)
    after = thread_cpu_ns(pid)
    busy = sorted(((ns - before.get(tid, 0), tid) for tid, ns in after.items()), reverse=True)
    if not busy or busy[0][0] <= 0:
        return ()
    return tuple(tid for ns, tid in busy if ns >= share * busy[0][0])


def quiesce(pid, exclude=(), idle_ms=5.0, window=0.25, timeout=60.0):
    """Waits until the threads of pid (but those in exclude) use less than idle_ms of CPU in a
    window of `window` seconds, e.g. until a daemon has worked off requests queued by a load
    generator that has gone. Returns the seconds waited; gives up after timeout."""
    t0 = time.monotonic()
    last = cpu_ns(pid, exclude)
    while time.monotonic() - t0 < timeout:
        time.sleep(window)
        now = cpu_ns(pid, exclude)
        if (now - last) / 1e6 < idle_ms:
            break
        last = now
    return time.monotonic() - t0


def minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])  # field 10: minflt


def memory_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0])
    return values


def children(pid):
    """Direct children of pid (from /proc/<pid>/task/*/children)."""
    kids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(k) for k in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return kids


# ---------------------------------------------------------------------------
# The kernel's floor


def measure_cat(path="/proc/net/tcp"):
    t0 = time.perf_counter()
    proc = subprocess.Popen(["cat", path], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("cat failed")
    return {"wall_ms": wall * 1e3, "cpu_ms": (usage.ru_utime + usage.ru_stime) * 1e3}


def measure_read(read_table, window_kib, path="/proc/net/tcp"):
    """window_kib 0: the whole table kept in one buffer; else read through that window."""
    out = subprocess.run([read_table, path, "1", str(window_kib)], capture_output=True, check=True,
                         timeout=120).stdout
    wall_ns, cpu_ns_, size, lines, calls = (int(v) for v in out.split())
    return {"wall_ms": wall_ns / 1e6, "cpu_ms": cpu_ns_ / 1e6, "bytes": size, "rows": lines - 1, "read_calls": calls}


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def machine_line():
    model = ""
    try:
        model = next(l.split(":", 1)[1].strip() for l in subprocess.run(
            ["lscpu"], capture_output=True, text=True, timeout=10).stdout.splitlines() if l.startswith("Model name"))
    except StopIteration:
        pass
    return f"nproc {len(os.sched_getaffinity(0))}, kernel {platform.release()}, {model}"


# ---------------------------------------------------------------------------
# The daemon


def start_daemon(binary, port, workdir, label, extra_args=()):
    """The daemon on 127.0.0.1:port with its log in workdir; returns (process, the monitor's
    thread ids: see monitor_threads)."""
    config_path = os.path.join(workdir, f"{label}.yaml")
    with open(config_path, "w") as f:
        f.write(f"log:\n  level: info\n  log_path: {workdir}/{label}.log\n")
    with open(os.path.join(workdir, f"{label}.out"), "wb") as log:
        daemon = start([binary, f"--config={config_path}", f"--web.listen-address=127.0.0.1:{port}", *extra_args],
                       stdout=log, stderr=subprocess.STDOUT, cwd=workdir)
    wait_port(port, daemon)
    time.sleep(1)
    monitor = monitor_threads(daemon.pid)
    if not monitor:
        stop(daemon)
        raise RuntimeError(f"no thread of {binary} reads the table while idle: no connection monitor?")
    return daemon, monitor


# ---------------------------------------------------------------------------
# A small HTTP/1.1 client: exact about what it sends, reads a reply framed by
# Content-Length, chunked encoding or the end of the connection.


def connect(port, timeout=120):
    """A loopback connection that is reset when closed, so it leaves no TIME_WAIT row behind
    in the table under measurement."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return sock


def request_bytes(path, gzip=False, close=True):
    return (f"GET {path} HTTP/1.1\r\nHost: localhost\r\n" + ("Accept-Encoding: gzip\r\n" if gzip else "")
            + ("Connection: close\r\n" if close else "") + "\r\n").encode()


class Reader:
    """Buffered reads from a socket, bounded by the socket's timeout."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def until(self, marker, limit=1 << 20):
        while marker not in self.buf:
            if len(self.buf) > limit:
                raise RuntimeError("reply header too long")
            self.fill()
        head, _, self.buf = self.buf.partition(marker)
        return head

    def exactly(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def rest(self):
        try:
            while True:
                self.fill()
        except EOFError:
            pass
        data, self.buf = self.buf, b""
        return data


def read_reply(reader):
    """(status, headers with lower-case names, body as sent) of one reply."""
    head = reader.until(b"\r\n\r\n").decode("latin-1").split("\r\n")
    status = int(head[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in head[1:])}
    if "content-length" in headers:
        body = reader.exactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        parts = []
        while True:
            size = int(reader.until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                reader.until(b"\r\n")  # no trailers expected
                break
            parts.append(reader.exactly(size))
            reader.exactly(2)
        body = b"".join(parts)
    else:
        body = reader.rest()
    return status, headers, body


class KeptAlive:
    """GETs on one connection kept open between them, as Prometheus scrapes a target; opened
    again should the server close it."""

    def __init__(self, port, timeout=120):
        self.port, self.timeout, self.sock = port, timeout, None

    def get(self, path, gzip=False):
        """As http_get; wall_ms from sending the request to the whole reply."""
        if self.sock is None:
            self.sock = connect(self.port, self.timeout)
            self.reader = Reader(self.sock)
        t0 = time.perf_counter()
        self.sock.sendall(request_bytes(path, gzip=gzip, close=False))
        status, headers, body = read_reply(self.reader)
        wall = time.perf_counter() - t0
        if headers.get("connection", "").lower() == "close":
            self.close()
        return reply_record(wall, status, headers, body)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def http_get(port, path, gzip=False, timeout=120):
    """One GET on a new connection (Connection: close). Returns a dict: wall_ms (connect to the
    whole reply), status, headers, body (decoded from gzip when so encoded), wire_bytes."""
    t0 = time.perf_counter()
    sock = connect(port, timeout)
    try:
        sock.sendall(request_bytes(path, gzip=gzip, close=True))
        status, headers, body = read_reply(Reader(sock))
    finally:
        sock.close()
    wall = time.perf_counter() - t0
    return reply_record(wall, status, headers, body)


def reply_record(wall, status, headers, body):
    """What http_get and KeptAlive.get return: the body decoded from gzip when so encoded,
    wire_bytes its size as sent."""
    wire = len(body)
    if headers.get("content-encoding") == "gzip":
        body = zlib.decompress(body, 16 + zlib.MAX_WBITS)
    return {"wall_ms": wall * 1e3, "status": status, "headers": headers, "body": body, "wire_bytes": wire}
