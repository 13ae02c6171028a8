"""Socket activation (--web.systemd-socket): the daemon serves the listening sockets the
service manager passes instead of binding an address of its own. systemd's own helper,
systemd-socket-activate, stands in for the service manager: it listens on the addresses
it is given and, at the first connection, starts the daemon with those sockets."""

import os
import re
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from harness import LOG_PATH, build_request, wait_until

HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'
METRIC = "netstat_tcp_longterm_connections_total"
WEB_DIR = "/etc/vexa-exporter/web"


def activate_tool() -> str:
    for directory in ("/usr/bin", "/bin", "/usr/sbin"):
        path = os.path.join(directory, "systemd-socket-activate")
        if os.access(path, os.X_OK):
            return path
    pytest.skip("systemd-socket-activate is not installed")


def signals_caught(pid: int) -> bool:
    """True when the process handles SIGTERM (its signal watcher is in place)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(mask & (1 << (signal.SIGTERM - 1)))


def stop(pid: int) -> None:
    wait_until(lambda: signals_caught(pid), timeout=5, what=f"the signal watcher of {pid}")
    os.kill(pid, signal.SIGTERM)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA and a server certificate for 127.0.0.1 and 127.0.0.2 signed by it."""
    if shutil.which("openssl") is None or shutil.which("curl") is None:
        pytest.skip("openssl and curl are needed")
    d = tmp_path_factory.mktemp("certs")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=30)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=ca", "-keyout", "ca.key", "-out", "ca.crt")
    openssl("req", *ec, "-subj", "/CN=server", "-keyout", "server.key", "-out", "server.csr")
    (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.crt")
    return d


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_every_passed_socket_is_served(host, conn_tally, request, tls):
    activate = activate_tool()
    fs = host.private_fs()
    args = ["--web.systemd-socket"]
    if tls:
        certs = request.getfixturevalue("certs")
        for name in ("server.crt", "server.key"):
            fs.write(f"{WEB_DIR}/{name}", (certs / name).read_bytes())
        fs.write(f"{WEB_DIR}/web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
        args.append(f"--web.config.file={WEB_DIR}/web.yml")
    host.open_connections(47005, count=2)
    p = fs.spawn([activate, "-l", "127.0.0.1:9669", "-l", "127.0.0.2:9669", "--", conn_tally, *args])
    p.wait_output("Listening on 127.0.0.2:9669 as 4.", stream="stderr")

    scheme = "https" if tls else "http"
    for addr in ("127.0.0.1", "127.0.0.2", "127.0.0.1"):  # the first connection starts the daemon
        if tls:
            done = host.run(["curl", "-sS", "--max-time", "10", "--cacert", str(certs / "ca.crt"),
                             f"https://{addr}:9669/metrics"], timeout=15)
            assert done.returncode == 0, (addr, done.stderr)
            body = done.stdout
        else:
            r = host.request(9669, "/metrics", addr=addr, timeout=10)
            assert r.status == 200, addr
            body = r.text
        assert f'{METRIC}{{port="47005",tcp_version="4"}} 2' in body, (addr, body)
    assert p.stdout == (f"Listening and serving conn_tally on [{scheme}://127.0.0.1:9669] "
                        f"[{scheme}://127.0.0.2:9669]\n")
    assert "Server is running on 127.0.0.1:9669, 127.0.0.2:9669" in fs.read_text(LOG_PATH)
    assert not host.port_open(9669, "127.0.0.3")  # nothing bound beside them

    p.send_signal(signal.SIGTERM)  # the helper has become the daemon
    assert p.wait(5) == 0, p.describe()


# Runs the daemon behind the helper's sockets twice, as a service manager restarts a
# service: between the runs it holds the sockets and waits for a line on the gate. Each
# run's process id and exit status go to standard error.
RESTARTS = r"""
gate=$1; shift
for run in 1 2; do
  ( export LISTEN_PID=$BASHPID; exec "$@" ) &
  echo "daemon $run: $!" >&2
  wait $!
  echo "daemon $run exited: $?" >&2
  if [ "$run" = 1 ]; then read -r _ < "$gate"; fi
done
"""


def run_pid(p, run: int) -> int:
    """The process id of the wrapper's run `run`, once it has said it."""
    found = wait_until(lambda: re.search(rf"daemon {run}: (\d+)\n", p.stderr), timeout=5,
                       what=f"the process id of run {run}")
    return int(found[1])


def test_a_scrape_during_a_restart_waits_and_is_answered(host, conn_tally):
    activate = activate_tool()
    fs = host.private_fs()
    gate = "/var/log/gate"
    os.mkfifo(fs.path(gate))
    host.open_connections(47006, count=3)
    p = fs.spawn([activate, "-l", "127.0.0.1:9669", "--", "/bin/bash", "-c", RESTARTS, "restarts", gate,
                  conn_tally, "--web.systemd-socket"])
    p.wait_output("Listening on 127.0.0.1:9669 as 3.", stream="stderr")
    daemons = []
    try:
        assert host.request(9669, "/healthz", timeout=10).body == HEALTHZ  # starts the first run
        daemons.append(run_pid(p, 1))
        stop(daemons[0])
        p.wait_output("daemon 1 exited: 0", stream="stderr", timeout=10)

        # No daemon runs now, but the socket is still held: the connection is made and
        # the scrape waits in the listen queue.
        client = host.http_client(9669, timeout=15)
        client.send(build_request("GET", "/metrics"))

        def open_gate():
            try:
                return os.open(fs.path(gate), os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                return None
        fd = wait_until(open_gate, timeout=5, what="the restart to wait at the gate")
        os.write(fd, b"go\n")
        os.close(fd)

        r = client.read_response(timeout=15)
        client.close()
        assert r.status == 200 and f'{METRIC}{{port="47006",tcp_version="4"}} 3' in r.text, r.text
        daemons.append(run_pid(p, 2))
        assert daemons[0] != daemons[1]
        stop(daemons[1])
        p.wait_output("daemon 2 exited: 0", stream="stderr", timeout=10)
        assert p.wait(5) == 0, p.describe()
        assert fs.read_text(LOG_PATH).count("Server is running on 127.0.0.1:9669") == 2
    finally:
        # The harness ends the wrapper; a run still going is ended here.
        try:
            children = [int(pid) for pid in Path(f"/proc/{p.pid}/task/{p.pid}/children").read_text().split()]
        except OSError:
            children = []
        for pid in set(daemons + children):
            try:
                if Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0] == conn_tally.encode():
                    os.kill(pid, signal.SIGKILL)
            except OSError:  # gone already
                pass


REFUSED = [
    # how the daemon is started, the reason it gives
    pytest.param("alone", {}, r"socket activation: no sockets were passed \(LISTEN_FDS is not set\)",
                 id="nothing-passed"),
    pytest.param("alone", {"LISTEN_FDS": "1", "LISTEN_PID": "1"},
                 r"socket activation: the sockets were passed to process 1, not to this one \(\d+\)",
                 id="passed-to-another-process"),
    pytest.param("self", {"LISTEN_FDS": "2147483644"},
                 r"socket activation: LISTEN_FDS=2147483644 passes more descriptors than this process may have "
                 r"open \(its limit is \d+\)", id="more-than-the-descriptor-limit"),
    pytest.param("udp", {},
                 r"socket activation: descriptor 3 is an IPv4 UDP socket, not a listening TCP socket",
                 id="udp-socket"),
]


@pytest.mark.parametrize("how, env, reason", REFUSED)
def test_the_start_is_refused_without_listening_tcp_sockets(host, conn_tally, how, env, reason):
    fs = host.private_fs()
    if how == "alone":
        p = fs.start_daemon(["--web.systemd-socket"], env=env)
    elif how == "self":  # LISTEN_PID names the daemon itself
        p = fs.spawn(["/bin/sh", "-c", 'LISTEN_PID=$$; export LISTEN_PID; exec "$0" --web.systemd-socket', conn_tally],
                     env=env)
    else:
        p = fs.spawn([activate_tool(), "--datagram", "-l", "127.0.0.1:9669", "--", conn_tally,
                      "--web.systemd-socket"])
        p.wait_output("Listening on 127.0.0.1:9669 as 3.", stream="stderr")
        sender = host.socket(type=socket.SOCK_DGRAM)
        sender.sendto(b"x", ("127.0.0.1", 9669))  # starts the daemon
    assert p.wait(5) == 1, p.describe()
    assert p.stdout == ""  # refused before the listening line
    error = p.stderr.splitlines()[-1]
    assert re.fullmatch(reason, error), p.stderr
    assert f"设置 HTTP 服务器失败: {error}" in fs.read_text(LOG_PATH)
    assert not host.port_open(9669)
