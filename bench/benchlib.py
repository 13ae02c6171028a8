"""The one library of the whole-daemon benchmarks in bench/: every script imports this and
no other script. It holds what two scripts share:

- namespaces and processes: a private mount namespace, a fresh network namespace,
  starting and stopping processes (they die with the script), hold_connections, the
  prologue of every script (`prepare`) and `Running`, which stops what a run started;
- CPU and memory of a running process, per thread; the kernel's floor (read_table, cat);
- the daemon: its configuration, web configuration and certificate, started and waited for;
- a small HTTP/1.1 client (plain or TLS, a new connection or one kept alive);
- measuring: a timed GET with the server's CPU around it, the interleaved loop that runs
  measures in rotating order, two daemons scraped side by side, memory per idle
  connection, one scrape with its memory around it;
- peers: nginx in a prefix of its own;
- printing the tables two scripts print alike;
- summarising a perf profile of the daemon (perf_summary.py, daemon_vs_peers.py --perf).

Everything runs as root inside namespaces the scripts make themselves: a private mount
namespace (so an installed configuration directory is hidden from the daemon) and a fresh
network namespace per connection count, which vanish with their last process. Processes
started through `start` die with the script (PR_SET_PDEATHSIG). Every wait has a timeout.
"""

import argparse
import base64
import collections
import ctypes
import functools
import json
import os
import platform
import re
import resource
import select
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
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
# The daemon's installed configuration directory, hidden by private_mounts.
ETC_DIR = "/etc/vexa-exporter"
# The one user of the benchmarks' web configuration files: its password and a bcrypt hash
# of it (cost 10), and the header that carries them.
USER, PASSWORD = "prometheus", "bench-password"
HASH = "$2b$10$u.gqQheV385L6/HozJ49w.MhVl3bEz0oymEaIeFJcmUvZO6tKwFBq"


def basic(user, password):
    """An Authorization header's value for basic authentication."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


AUTHORIZATION = basic(USER, PASSWORD)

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


class ClientNamespace:
    """A network namespace for clients, joined to this process's namespace by a veth pair
    (this side server_addr, the other client_addr, a /24), so that this namespace's socket
    tables hold only the server ends of the connections. Removed by close()."""

    def __init__(self, name, server_addr="10.77.0.1", client_addr="10.77.0.2"):
        self.name, self.server_addr, self.client_addr = name, server_addr, client_addr
        self.path = f"/run/netns/{name}"
        subprocess.run(["ip", "netns", "add", name], check=True, timeout=10)
        try:
            inside = ["ip", "netns", "exec", name]
            for argv in (["ip", "link", "add", "ct-srv", "type", "veth", "peer", "name", "ct-cli", "netns", name],
                         ["ip", "addr", "add", f"{server_addr}/24", "dev", "ct-srv"],
                         ["ip", "link", "set", "ct-srv", "up"],
                         [*inside, "ip", "addr", "add", f"{client_addr}/24", "dev", "ct-cli"],
                         [*inside, "ip", "link", "set", "ct-cli", "up"],
                         [*inside, "ip", "link", "set", "lo", "up"],
                         [*inside, "sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65535"]):
                subprocess.run(argv, check=True, timeout=10)
        except BaseException:
            self.close()
            raise

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], timeout=10)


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


def start_holder(hold_connections, n, first_port, server_ports, timeout=300, kind="4", clients=None):
    """hold_connections with n connections ("4", "6" or "mapped": see the program), once they
    are all open; with `clients` (a ClientNamespace) server-shaped, the client ends there.
    End it with stop_holder."""
    env = None
    if clients is not None:
        env = dict(os.environ, HOLD_CLIENT_NETNS=clients.path, HOLD_SERVER_ADDR=clients.server_addr)
    holder = start([hold_connections, str(n), str(first_port), str(server_ports), kind], stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, env=env)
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


class Running:
    """The processes a run starts, stopped in the reverse order when the with block ends:
    a hold_connections (anything started with its input a pipe) by closing its input, the
    others with SIGTERM. add() returns what it is given; None is passed over."""

    def __init__(self):
        self.procs = []

    def add(self, proc):
        if proc is not None:
            self.procs.append(proc)
        return proc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            if proc.stdin is not None:
                stop_holder(proc)
            else:
                stop(proc)


def need_root(program, why="namespaces"):
    if os.geteuid() != 0:
        sys.exit(f"{program}: needs root ({why})")


def require_built(program, paths):
    """Ends the script, naming the first of paths that is not an executable."""
    for path in paths:
        if not os.access(path, os.X_OK):
            sys.exit(f"{program}: {path} missing; build it first")


def build_tools(build, names):
    """name → absolute path: conn_tally in the build directory, the others in its bench/."""
    build = os.path.abspath(build)
    return {name: os.path.join(build, name) if name == "conn_tally" else os.path.join(build, "bench", name)
            for name in names}


def prepare(program, time_limit, prefix):
    """What every whole-daemon script does before it measures: the time limit armed, a
    private mount namespace that hides an installed configuration, the open-file limit
    raised. Returns a new work directory (the daemons' files; kept for their logs)."""
    arm_time_limit(time_limit, program)
    workdir = tempfile.mkdtemp(prefix=prefix)
    private_mounts(ETC_DIR)
    raise_open_file_limit()
    return workdir


# ---------------------------------------------------------------------------
# Per-thread CPU and memory of a running process


def per_thread(pid, name, parse):
    """tid → parse(the text of /proc/<pid>/task/<tid>/<name>), for each thread of pid still
    there when read."""
    values = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                values[int(tid)] = parse(f.read())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return values


def thread_cpu_ns(pid):
    """CPU time of each thread of pid: tid → ns (from /proc/<pid>/task/*/schedstat)."""
    return per_thread(pid, "schedstat", lambda text: int(text.split()[0]))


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


def thread_names(pid):
    """tid → name (comm) of each thread of pid."""
    return per_thread(pid, "comm", str.strip)


def user_system_ms(pid, tid=None):
    """(user ms, system ms) of the process pid, or of its thread tid, from its stat (utime,
    stime; the kernel splits the exact run time between them in the ratio of its tick
    samples)."""
    with open(f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat") as f:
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
    return [int(k) for text in per_thread(pid, "children", str).values() for k in text.split()]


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


def percentile(values, p):
    """The p-th percentile of values, nearest rank."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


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


def web_config(tls=False, users=()):
    """The text of a web configuration file: TLS with workdir's server.crt and server.key
    (make_certificate), basic authentication for users (each with HASH)."""
    text = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" if tls else ""
    if users:
        text += "basic_auth_users:\n" + "".join(f"  {user}: {HASH}\n" for user in users)
    return text


def make_certificate(workdir):
    """A self-signed certificate for 127.0.0.1 (P-256) and its key: workdir/server.crt, .key."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", "server.key", "-out", "server.crt"], cwd=workdir, check=True, capture_output=True,
                   timeout=60)


def tls_run_options(description, repetitions=41):
    """The options the TLS benchmarks share: --build, --connections held, --repetitions,
    --idle-connections, --time-limit, --json; the parser, for the script's own to be added."""
    p = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--repetitions", type=int, default=repetitions)
    p.add_argument("--idle-connections", type=int, default=1000)
    p.add_argument("--time-limit", type=int, default=900)
    p.add_argument("--json")
    return p


def prepare_tls(program, time_limit, reserved_ports):
    """prepare, then a fresh network namespace (reserved_ports kept out of the ephemeral
    range) and a certificate in the work directory; returns the work directory."""
    workdir = prepare(program, time_limit, f"{program}.")
    fresh_network_namespace(reserved_ports)
    make_certificate(workdir)
    return workdir


def launch_daemon(binary, port, workdir, label, extra_args=(), web=None, config=None, prefix=(), timeout=10,
                  stderr_apart=False):
    """The daemon on 127.0.0.1:port, once it listens. Its files are in workdir, named after
    label (spaces become dashes): the configuration <label>.yaml (config, or an info-level
    log at <label>.log), with web (a web_config text) <label>-web.yml, its output
    <label>.out (and with stderr_apart its standard error <label>.err). prefix comes before
    the binary (e.g. prlimit)."""
    name = label.replace(" ", "-")
    config_path = os.path.join(workdir, f"{name}.yaml")
    with open(config_path, "w") as f:
        f.write(config if config is not None else f"log:\n  level: info\n  log_path: {workdir}/{name}.log\n")
    argv = [*prefix, binary, f"--config={config_path}", f"--web.listen-address=127.0.0.1:{port}", *extra_args]
    if web is not None:
        web_path = os.path.join(workdir, f"{name}-web.yml")
        with open(web_path, "w") as f:
            f.write(web)
        argv.append(f"--web.config.file={web_path}")
    with open(os.path.join(workdir, f"{name}.out"), "wb") as out:
        err = open(os.path.join(workdir, f"{name}.err"), "wb") if stderr_apart else None
        try:
            daemon = start(argv, stdout=out, stderr=err or subprocess.STDOUT, cwd=workdir)
        finally:
            if err:
                err.close()
    wait_port(port, daemon, timeout)
    return daemon


def start_daemon(binary, port, workdir, label, extra_args=(), **launch):
    """launch_daemon, then a second for its first pass; returns (process, the monitor's
    thread ids: see monitor_threads)."""
    daemon = launch_daemon(binary, port, workdir, label, extra_args, **launch)
    time.sleep(1)
    monitor = monitor_threads(daemon.pid)
    if not monitor:
        stop(daemon)
        raise RuntimeError(f"no thread of {binary} reads the table while idle: no connection monitor?")
    return daemon, monitor


def start_web_daemons(running, workdir, specs):
    """specs: label → (binary, port, tls, auth). Starts each daemon (start_daemon) with a web
    configuration file for TLS and, with auth, basic authentication of USER, whose requests
    then carry AUTHORIZATION; adds it to running (a Running). Returns label → Daemon."""
    daemons = {}
    for label, (binary, port, tls, auth) in specs.items():
        web = web_config(tls=tls, users=[USER] if auth else ()) if tls or auth else None
        proc, monitor = start_daemon(binary, port, workdir, label, web=web)
        running.add(proc)
        daemons[label] = Daemon(proc, monitor, port, tls, AUTHORIZATION if auth else None)
    return daemons


def tls_run(program, args, reserved_ports, hold_connections, specs, measure):
    """The frame of a TLS benchmark (tls_run_options' args): prepare_tls, args.connections
    held (hold_connections, 100 server ports), the daemons of specs started
    (start_web_daemons), then measure(results, daemons, workdir, running) fills results; a
    Timeout ends the measuring with what it has. Everything started is stopped; the first
    line of the tables is printed (print_held). Returns (results, workdir)."""
    workdir = prepare_tls(program, args.time_limit, reserved_ports)
    results = {"machine": machine_line(), "connections": args.connections}
    with Running() as running:
        try:
            if args.connections:
                running.add(start_holder(hold_connections, args.connections, 100, 100))
            measure(results, start_web_daemons(running, workdir, specs), workdir, running)
        except Timeout as e:
            print(f"{program}: {e}", file=sys.stderr)
    print_held(results)
    return results, workdir


# ---------------------------------------------------------------------------
# A small HTTP/1.1 client: exact about what it sends, reads a reply framed by
# Content-Length, chunked encoding or the end of the connection.


def connect(port, timeout=120):
    """A loopback connection that is reset when closed, so it leaves no TIME_WAIT row behind
    in the table under measurement."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return sock


def request_bytes(path, gzip=False, close=True, headers=()):
    """A GET request; headers: more header lines ("Name: value")."""
    return (f"GET {path} HTTP/1.1\r\nHost: localhost\r\n" + ("Accept-Encoding: gzip\r\n" if gzip else "")
            + ("Connection: close\r\n" if close else "") + "".join(f"{h}\r\n" for h in headers)
            + "\r\n").encode()


def tls_client_context():
    """A TLS client that does not check the certificate (loopback, a self-signed one)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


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
    again should the server close it. With tls the connection is TLS; with authorization
    every request carries it (an Authorization header's value)."""

    def __init__(self, port, timeout=120, tls=False, authorization=None):
        self.port, self.timeout, self.sock = port, timeout, None
        self.tls, self.headers = tls, [f"Authorization: {authorization}"] if authorization else []

    def open(self):
        """Connects now (TLS: the handshake done) unless connected; returns self."""
        if self.sock is None:
            sock = connect(self.port, self.timeout)
            self.sock = tls_client_context().wrap_socket(sock) if self.tls else sock
            self.reader = Reader(self.sock)
        return self

    def get(self, path, gzip=False):
        """As http_get; wall_ms from sending the request to the whole reply."""
        self.open()
        t0 = time.perf_counter()
        self.sock.sendall(request_bytes(path, gzip=gzip, close=False, headers=self.headers))
        status, headers, body = read_reply(self.reader)
        wall = time.perf_counter() - t0
        if headers.get("connection", "").lower() == "close":
            self.close()
        return reply_record(wall, status, headers, body)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def http_get(port, path, gzip=False, timeout=120, headers=()):
    """One GET on a new connection (Connection: close). Returns a dict: wall_ms (connect to the
    whole reply), status, headers, body (decoded from gzip when so encoded), wire_bytes."""
    t0 = time.perf_counter()
    sock = connect(port, timeout)
    try:
        sock.sendall(request_bytes(path, gzip=gzip, close=True, headers=headers))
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


# ---------------------------------------------------------------------------
# Measuring


def timed_get(port, path="/metrics", gzip=True, cpu=None, kept=None, headers=()):
    """One GET with the server's CPU time around it, on a new connection (http_get) or on
    kept (a KeptAlive); cpu() gives the server's CPU ns (e.g. lambda: cpu_ns(pid, monitor)).
    Raises unless the reply is 200. Returns wall_ms, cpu_ms (None without cpu), wire_bytes
    (the body as sent), text_bytes (decoded), samples (the daemon's series in it), lines
    (of the text) and gzipped (whether the body came gzip-encoded)."""
    before = cpu() if cpu else None
    reply = kept.get(path, gzip=gzip) if kept else http_get(port, path, gzip=gzip, headers=headers)
    cpu_ms = (cpu() - before) / 1e6 if cpu else None
    if reply["status"] != 200:
        raise RuntimeError(f"GET {path} on port {port}: status {reply['status']}")
    body = reply["body"]
    return {"wall_ms": reply["wall_ms"], "cpu_ms": cpu_ms, "wire_bytes": reply["wire_bytes"],
            "text_bytes": len(body), "samples": body.count(METRIC), "lines": body.count(b"\n"),
            "gzipped": reply["headers"].get("content-encoding") == "gzip"}


def interleave(measures, repetitions, go_on=None):
    """Runs each of measures ((name, function) pairs) once per repetition, in an order that
    starts one further on each time, so that the shared machine's noise falls on all of them
    alike; stops early once go_on() is false (asked before each one). {name: [results]}."""
    runs = {name: [] for name, _ in measures}
    for rep in range(repetitions):
        k = rep % len(measures)
        for name, fn in measures[k:] + measures[:k]:
            if go_on and not go_on():
                return runs
            runs[name].append(fn())
    return runs


# A daemon running: its process, its monitor's thread ids (start_daemon), where it listens,
# and how a client reaches it (TLS, an Authorization header's value).
Daemon = collections.namedtuple("Daemon", "proc monitor port tls authorization", defaults=(False, None))


def kept_alive_client(daemon):
    return KeptAlive(daemon.port, tls=daemon.tls, authorization=daemon.authorization)


def side_by_side(daemons, repetitions):
    """daemons: label → Daemon. Scrapes each on a kept-alive connection (no gzip),
    interleaved, each once it is quiet; per daemon the median wall and CPU ms of a scrape
    and the series of the last one."""
    clients = {label: kept_alive_client(d) for label, d in daemons.items()}
    for client in clients.values():
        client.get("/metrics")  # warm: pools, size hints

    def scrape(label):
        d = daemons[label]
        quiesce(d.proc.pid, d.monitor, timeout=5)
        return timed_get(d.port, gzip=False, cpu=lambda: cpu_ns(d.proc.pid, d.monitor), kept=clients[label])

    runs = interleave([(label, lambda label=label: scrape(label)) for label in daemons], repetitions)
    for client in clients.values():
        client.close()
    return {label: (median(r, "wall_ms"), median(r, "cpu_ms"), r[-1]["samples"]) for label, r in runs.items()}


def gzip_scrapes(daemons, repetitions):
    """daemons: label → Daemon. GET /metrics with gzip of each on a connection kept alive
    (opened and scraped once off the clock: handshake, first check, first read),
    interleaved; {label: {"wall_ms": [...], "cpu_ms": [...]}}, CPU that of the daemon but
    its monitor."""
    clients = {label: kept_alive_client(d) for label, d in daemons.items()}
    for c in clients.values():
        c.get("/metrics", gzip=True)

    def scrape(label):
        d = daemons[label]
        return timed_get(d.port, cpu=lambda: cpu_ns(d.proc.pid, d.monitor), kept=clients[label])

    runs = interleave([(label, lambda label=label: scrape(label)) for label in daemons], repetitions)
    for c in clients.values():
        c.close()
    return {label: {key: [r[key] for r in rs] for key in ("wall_ms", "cpu_ms")} for label, rs in runs.items()}


def option_side_by_side(binary, workdir, holders, option, labels, title, repetitions, meanwhile=None):
    """In a fresh network namespace with the connections of holders (start_holder's
    arguments, one tuple each), a daemon without option (on DAEMON_PORT) and one with it (on
    the next port), labelled labels[0] and labels[1], scraped side by side; prints their
    results (print_side_by_side under title), then runs meanwhile() while the connections
    are still held."""
    ports = (DAEMON_PORT, DAEMON_PORT + 1)
    fresh_network_namespace(f"{ports[0]}-{ports[1]}")
    with Running() as running:
        for hold_args in holders:
            running.add(start_holder(*hold_args))
        daemons = {}
        for name, port, label, extra in (("option off", ports[0], labels[0], []),
                                         (option, ports[1], labels[1], [option])):
            proc, monitor = start_daemon(binary, port, workdir, label, extra)
            running.add(proc)
            daemons[name] = Daemon(proc, monitor, port)
        print_side_by_side(title, side_by_side(daemons, repetitions), "option off", option)
        if meanwhile:
            meanwhile()


def option_options(description, repetitions, time_limit):
    """The options of the scripts that compare a daemon option side by side (--build,
    --connections, --ports, --repetitions, --time-limit); the parser."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", default="build")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--ports", type=int, default=39)
    parser.add_argument("--repetitions", type=int, default=repetitions)
    parser.add_argument("--time-limit", type=int, default=time_limit)
    return parser


def idle_memory(daemons, count):
    """daemons: label → Daemon. For each in turn, its resident memory before and while
    `count` connections are held open idle (TLS ones after their handshake), and the growth
    per connection (KiB)."""
    result = {}
    for label, d in daemons.items():
        before = memory_kib(d.proc.pid)["VmRSS"]
        held = [KeptAlive(d.port, tls=d.tls).open() for _ in range(count)]
        time.sleep(1)
        after = memory_kib(d.proc.pid)["VmRSS"]
        for c in held:
            c.close()
        result[label] = {"before_kib": before, "after_kib": after, "per_connection_kib": (after - before) / count}
        time.sleep(1)
    return result


def measure_scrape(pid, monitor_tids, port=DAEMON_PORT, kept=None, gzip_accepted=True):
    """One scrape on a new connection, or on `kept` (a KeptAlive); CPU of the daemon except
    the monitor's threads, memory around it."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5\n")  # peak RSS := current RSS
    before_mem = memory_kib(pid)
    before_faults = minor_faults(pid)
    before_cpu = cpu_ns(pid, monitor_tids)
    if kept:
        reply = kept.get("/metrics", gzip=gzip_accepted)
        wall = reply["wall_ms"] / 1e3
        status, headers, body, text = reply["status"], reply["headers"], None, reply["body"]
    else:
        t0 = time.perf_counter()
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        sock.sendall(request_bytes("/metrics", gzip=gzip_accepted, close=True))
        chunks = []
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        sock.close()
        wall = time.perf_counter() - t0
    after_cpu = cpu_ns(pid, monitor_tids)
    after_faults = minor_faults(pid)
    after_mem = memory_kib(pid)

    cpu = after_cpu - before_cpu  # threads that came and went during the scrape included
    if not kept:
        head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        text = zlib.decompress(body, 16 + zlib.MAX_WBITS) if headers.get("content-encoding") == "gzip" else body
    if status != 200 or (headers.get("content-encoding") == "gzip") != gzip_accepted:
        raise RuntimeError(f"unexpected reply: {status} {headers!r}")
    return {
        "wall_ms": wall * 1e3,
        "cpu_ms": cpu / 1e6,
        "body_bytes": len(body) if body is not None else reply["wire_bytes"],
        "text_bytes": len(text),
        "samples": text.count(METRIC),
        "rss_before_kib": before_mem["VmRSS"],
        "hwm_kib": after_mem["VmHWM"],
        "rss_after_kib": after_mem["VmRSS"],
        "page_faults": after_faults - before_faults,  # the monitor's included
    }


# ---------------------------------------------------------------------------
# Peers


def nginx_prefix(workdir, port, files, default_type="text/plain", access_log=False, tls=False):
    """nginx's own prefix under workdir: configuration (2 workers, listening on
    127.0.0.1:port, with tls over workdir's server.crt and server.key), the files it serves
    (name → bytes), logs, pid and temporary paths. Its workers run as an unprivileged user,
    so what they read is made world-readable."""
    prefix = os.path.join(workdir, "nginx")
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    for d in (workdir, prefix, www):
        os.chmod(d, 0o755)
    for name, content in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(content)
        os.chmod(os.path.join(www, name), 0o644)
    if tls:
        for name in ("server.crt", "server.key"):
            os.chmod(os.path.join(workdir, name), 0o644)
    temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};" for kind in
                     ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    listen = f"    listen 127.0.0.1:{port} ssl;\n" + "".join(
        f"    {line}\n" for line in (f"ssl_certificate {workdir}/server.crt;",
                                     f"ssl_certificate_key {workdir}/server.key;",
                                     "ssl_protocols TLSv1.2 TLSv1.3;")) if tls else f"    listen 127.0.0.1:{port};\n"
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 2;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log {f"{prefix}/access.log" if access_log else "off"};
{temp}
  default_type {default_type};
  keepalive_requests 1000000;
  server {{
{listen}    root {www};
  }}
}}
""")
    return prefix


def start_nginx(prefix, port):
    """nginx with the configuration nginx_prefix wrote, once it listens and both its workers
    are up."""
    with open(f"{prefix}/stderr.log", "ab") as err:
        proc = start(["nginx", "-e", f"{prefix}/error.log", "-c", f"{prefix}/nginx.conf", "-p", prefix],
                     stdout=subprocess.DEVNULL, stderr=err)
    wait_port(port, proc)
    deadline = time.monotonic() + 10
    while len(children(proc.pid)) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    return proc


# ---------------------------------------------------------------------------
# Printing


def print_side_by_side(title, results, base, other):
    """side_by_side's results as a table, and the ratio other / base."""
    print(f"\n{title}")
    print(f"{'daemon':<28}{'wall ms':>10}{'CPU ms':>10}{'series':>9}")
    for label, (wall, cpu, n) in results.items():
        print(f"{label:<28}{wall:>10.2f}{cpu:>10.2f}{n:>9}")
    (bw, bc, _), (ow, oc, _) = results[base], results[other]
    print(f"ratio {other} / {base}: wall {ow / bw:.2f}, CPU {oc / bc:.2f}")


def print_held(results):
    """The first line of a run's tables: the machine and the connections held."""
    print(f"{results['machine']}; {results['connections']} connections held (2x rows)\n")


def end_run(results, json_path, workdir):
    """Every measurement to json_path (when given); the line that names the work directory."""
    if json_path:
        with open(json_path, "w") as f:
            json.dump(results, f, indent=1)
    print(f"\nlogs: {workdir}")


def print_idle_memory(memory, count, first=False):
    """idle_memory's results as a Markdown table (first: no blank line before its title)."""
    print(f"{'' if first else chr(10)}### Resident memory with {count} idle connections held (KiB)\n")
    print("| daemon | before | with them | per connection |\n|---|---|---|---|")
    for label, m in memory.items():
        print(f"| {label} | {m['before_kib']} | {m['after_kib']} | {m['per_connection_kib']:.1f} |")


# ---------------------------------------------------------------------------
# A perf profile of the daemon (`perf record --call-graph dwarf`): where the samples of
# chosen threads fall, by the part of the daemon's work they belong to and by what the
# innermost frame was doing (perf_summary.py; daemon_vs_peers.py --perf).

PERF_FRAME = re.compile(r"^\t\s*([0-9a-f]+)\s+(.*)\s+\(([^()]*)\)$")

# Parts of the work, tried on each frame from the innermost outwards; the first that matches
# names the sample's part.
PERF_PARTS = [
    ("read + decode table (sockets)", re.compile(r"conntally::sockets::|readTCP[46]Table")),
    ("tally (countSockInfo, firstSeen)", re.compile(r"countSockInfo|FirstSeen|TallyPass|KeyTable|SortByText|TextOrder|"
                                                    r"conntally::metrics::\w*[Tt]ally")),
    ("build samples (Collect)", re.compile(r"::Collect\b|NewConstMetric|ConstMetric|baseMetrics|"
                                           r"conntally::prom::(Sample|LabelPair)::")),
    ("registry gather (checks, sort)", re.compile(r"conntally::prom::Registry::|SampleLess|conntally::prom::Gather|"
                                                  r"Gathering::")),
    ("text encoding", re.compile(r"conntally::prom::(EncodeText|AppendValue|FormatValue|Encode\b|WriteText)")),
    ("gzip", re.compile(r"conntally::prom::(\w+::)*Gzip|\bdeflate|isal_|zlib")),
    ("exposition handler, other", re.compile(r"conntally::prom::")),
    ("HTTP server (sessions, beast/asio)", re.compile(r"conntally::http::|boost::beast|boost::asio")),
    ("middleware and routes", re.compile(r"conntally::server::")),
    ("logging", re.compile(r"conntally::logging::")),
    ("helper thread hand-off", re.compile(r"conntally::util::Companion")),
    ("connection metrics, other", re.compile(r"conntally::metrics::")),
]

PERF_TABLE_READ = re.compile(r"^(seq_read|tcp[46]?_seq_|tcp_seq_|established_get|listening_get|get_tcp[46]_sock)")
PERF_PAGE_FAULT = re.compile(r"^(asm_exc_page_fault|exc_page_fault|do_user_addr_fault|handle_mm_fault)")
PERF_SYSCALL_PREFIX = re.compile(r"^(__x64_sys_|__do_sys_|__se_sys_|ksys_|__sys_|do_sys_)")
PERF_MALLOC = re.compile(r"^(malloc|free|cfree|realloc|calloc|_int_malloc|_int_free|_int_realloc|malloc_consolidate|"
                    r"sysmalloc|tcache_\w+|__libc_(malloc|free|calloc|realloc)|operator new|operator delete|"
                    r"unlink_chunk|alloc_perturb|__GI___libc_(malloc|free)|_dl_\w+)")
PERF_MEMORY = re.compile(r"^(__)?(memcpy|memmove|memset|memcmp|memchr|strlen|__memcpy|__memmove|__memset|__memcmp|"
                    r"__memchr|__strlen|bcmp)")


@functools.lru_cache(maxsize=None)
def perf_short(symbol):
    """A symbol without template arguments and parameter lists."""
    s = symbol.replace("(anonymous namespace)", "{anon}")
    s = re.sub(r"\+0x[0-9a-f]+$", "", s)
    for pattern in (r"<[^<>]*>", r"\([^()]*\)"):
        for _ in range(20):
            t = re.sub(pattern, "", s)
            if t == s:
                break
            s = t
    return s.replace("{anon}", "(anon)")


def perf_samples(data, tids=(), exclude=()):
    """Yields (tid, frames) per sample of the threads in tids (all when empty) but those in
    exclude; frames innermost first, each (symbol, dso)."""
    cmd = ["perf", "script", "-i", data, "-F", "tid,ip,sym,dso"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    tid, frames = None, []
    try:
        for line in proc.stdout:
            if not line.strip():
                if tid is not None and (not tids or tid in tids) and tid not in exclude:
                    yield tid, frames
                tid, frames = None, []
                continue
            if line.startswith("\t"):
                m = PERF_FRAME.match(line.rstrip("\n"))
                if m and tid is not None:
                    frames.append((re.sub(r"\+0x[0-9a-f]+$", "", m.group(2)), m.group(3)))
            else:
                try:
                    tid = int(line.split()[0])
                except (ValueError, IndexError):
                    tid = None
        if tid is not None and (not tids or tid in tids) and tid not in exclude:
            yield tid, frames
    finally:
        proc.stdout.close()
        proc.wait(600)


def perf_is_kernel(dso):
    return dso.startswith("[kernel") or dso.endswith(".ko") or dso == "[vdso]"


def perf_part_of(frames):
    for symbol, _ in frames:
        name_only = perf_short(symbol)  # a template argument names no part
        for name, pattern in PERF_PARTS:
            if pattern.search(name_only):
                return name
    return "other"


def perf_innermost(frames):
    """What the innermost frame was doing."""
    if not frames:
        return "unknown"
    symbol, dso = frames[0]
    if perf_is_kernel(dso):
        kernel = [s for s, d in frames if perf_is_kernel(d)]
        if any(PERF_TABLE_READ.match(s) for s in kernel):
            return "kernel: producing the socket table"
        if any(PERF_PAGE_FAULT.match(s) for s in kernel):
            return "kernel: page faults"
        for i, s in enumerate(kernel):
            if s.startswith("do_syscall_64") and i > 0:
                call = next((k for k in reversed(kernel[:i]) if PERF_SYSCALL_PREFIX.match(k)), None)
                if call:
                    return "kernel: " + PERF_SYSCALL_PREFIX.sub("", call)
                # Samples are taken when interrupts are enabled again: time spent with them off
                # lands on the syscall entry or exit.
                return "kernel: system call entry and exit"
        return "kernel: other (interrupts, scheduler, return to user)"
    if dso == "inlined":
        dso = next((d for _, d in frames if d != "inlined"), dso)
    name = symbol.split("@")[0]
    if PERF_MALLOC.match(name):
        return "malloc/free"
    if PERF_MEMORY.match(name):
        return "memcpy/memset/memcmp"
    if "libz" in dso or "libisal" in dso:
        return "deflate (zlib, ISA-L)"
    if "libfmt" in dso:
        return "fmt (formatting)"
    if symbol.startswith("boost::"):
        return "boost.asio/beast"
    if dso.endswith("conn_tally"):
        for s, _ in frames:
            m = re.match(r"conntally::(\w+)::", s)
            if m:
                return f"conn_tally: {m.group(1)}"
            if s.startswith("boost::"):
                return "boost.asio/beast"
    if "libstdc++" in dso:
        return "libstdc++"
    if "libc.so" in dso:
        return "libc, other"
    return f"other ({dso.rsplit('/', 1)[-1]})"


def perf_summarise(data, tids=(), top=25, exclude=()):
    """The samples of the threads in tids (all when empty) but those in exclude: {"samples": n,
    "threads": n, "parts": [(name, share, kernel share, faults share, malloc share)],
    "innermost": [(what, share)], "self": [(symbol, dso, share)]}"""
    tids, exclude = set(tids), set(exclude)
    threads = set()
    total = 0
    parts = collections.Counter()
    kernel = collections.Counter()
    faults = collections.Counter()
    malloc = collections.Counter()
    inner = collections.Counter()
    own = collections.Counter()
    for tid, frames in perf_samples(data, tids, exclude):
        total += 1
        threads.add(tid)
        part, what = perf_part_of(frames), perf_innermost(frames)
        parts[part] += 1
        inner[what] += 1
        if what.startswith("kernel"):
            kernel[part] += 1
        if what == "kernel: page faults":
            faults[part] += 1
        if what == "malloc/free":
            malloc[part] += 1
        if frames:
            symbol, dso = frames[0]
            own[(perf_short(symbol), dso.rsplit("/", 1)[-1])] += 1
    if total == 0:
        return {"samples": 0, "threads": 0, "parts": [], "innermost": [], "self": []}
    return {
        "samples": total,
        "threads": len(threads),
        "parts": [(p, n / total, kernel[p] / total, faults[p] / total, malloc[p] / total)
                  for p, n in parts.most_common()],
        "innermost": [(w, n / total) for w, n in inner.most_common()],
        "self": [(s, d, n / total) for (s, d), n in own.most_common(top)],
    }


def perf_markdown(summary):
    """The summary as three Markdown tables."""
    lines = [f"{summary['samples']:,} samples in {summary['threads']} threads.", "",
             "| part of the work | share | of which kernel | of which page faults | of which malloc/free |",
             "|---|---:|---:|---:|---:|"]
    lines += [f"| {p} | {s:.1%} | {k:.1%} | {f:.1%} | {m:.1%} |" for p, s, k, f, m in summary["parts"]]
    lines += ["", "| innermost frame | share |", "|---|---:|"]
    lines += [f"| {w} | {s:.1%} |" for w, s in summary["innermost"]]
    lines += ["", "| symbol (self) | object | share |", "|---|---|---:|"]
    lines += [f"| `{s[:110]}` | {d} | {v:.1%} |" for s, d, v in summary["self"]]
    return "\n".join(lines)


