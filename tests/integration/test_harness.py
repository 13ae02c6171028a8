"""Tests of the harness itself: namespaces isolate, connections show where they
should, private files stay private, crafted tables are seen, processes are run,
signalled and collected, raw HTTP round-trips."""

import ipaddress
import os
import signal
import subprocess
import sys
import time

import pytest

import harness
from harness import TCP_ESTABLISHED, TCP_LISTEN, established_by_port

MAPPED_LOOPBACK = ipaddress.IPv6Address("::ffff:127.0.0.1")


def test_connections_show_in_the_namespace_tables_only(host):
    v4 = host.open_connections(47001, count=2)
    pinned = host.open_connections(47002, count=2, client_port=48000)
    v6 = host.open_connections(47003, count=1, kind="ipv6")
    mapped = host.open_connections(47004, count=3, kind="mapped")

    tcp, tcp6 = host.tcp_table(), host.tcp_table(v6=True)
    # IPv4 connections have both ends in tcp, the server ends on the chosen port.
    counts = established_by_port(tcp)
    assert counts[47001] == 2 and counts[47002] == 2
    assert counts[48000] == 1 and counts[48001] == 1
    assert all(counts[c.client_port] == 1 for c in v4)
    assert any(r.local_port == 47001 and r.state == TCP_LISTEN for r in tcp)
    # IPv6 connections only in tcp6.
    counts6 = established_by_port(tcp6)
    assert counts6[47003] == 1 and counts6[v6[0].client_port] == 1
    assert 47003 not in {r.local_port for r in tcp}
    # IPv4-mapped: server ends in tcp6 as ::ffff:127.0.0.1, clients in tcp.
    server_rows = [r for r in tcp6 if r.local_port == 47004 and r.state == TCP_ESTABLISHED]
    assert len(server_rows) == 3
    assert {r.local for r in server_rows} == {MAPPED_LOOPBACK}
    assert {(r.local_port, r.remote_port) for r in tcp if r.established} >= {
        (c.client_port, 47004) for c in mapped}
    assert counts[47004] == 0

    # None of these connections is visible in the machine's own tables.
    ours = {(c.server.getsockname()[1], c.client_port) for c in v4 + pinned + v6 + mapped}
    outside = harness.parse_tcp_table(open("/proc/self/net/tcp").read())
    outside += harness.parse_tcp_table(open("/proc/self/net/tcp6").read())
    assert not ours & {(r.local_port, r.remote_port) for r in outside}

    # Closing one connection takes it out of the ESTABLISHED count.
    v4[0].close()
    harness.wait_until(lambda: established_by_port(host.tcp_table())[47001] == 1, timeout=2,
                       what="one connection left on 47001")


def machine_files(paths) -> dict:
    """What the machine holds at each path: None when absent, a link's target, a file's
    mode, time and bytes, a directory's mode and entries (recursively)."""
    def look(path):
        if os.path.islink(path):
            return ("link", os.readlink(path))
        if not os.path.exists(path):
            return None
        st = os.stat(path)
        if os.path.isdir(path):
            return (st.st_mode, {name: look(os.path.join(path, name)) for name in sorted(os.listdir(path))})
        with open(path, "rb") as f:
            return (st.st_mode, st.st_mtime_ns, f.read())
    return {path: look(path) for path in paths}


def test_private_fs_keeps_files_off_the_machine(host):
    # The machine may have these already (an installed package); they must stay as they are.
    written = ("/etc/vexa-exporter", "/etc/harness-probe", "/var/log/conn-tally.log.1")
    before = machine_files(written)
    fs = host.private_fs()
    fs.write(harness.CONFIG_PATH, "port: 1\n")
    fs.write("/var/log/conn-tally.log.1", "old\n")
    fs.write("/etc/harness-probe", "probe\n")
    fs.write(f"{fs.cwd}/relative.log", "cwd\n")
    with pytest.raises(ValueError):
        fs.write("/usr/harness-probe", "x")

    # A process inside sees the private files, the real /etc underneath, and the
    # namespace's own sockets.
    host.open_connections(47010)
    inside = fs.run(["sh", "-c", f"cat {harness.CONFIG_PATH} /var/log/conn-tally.log.1 "
                                 "/etc/harness-probe relative.log; ls /var/log; cat /proc/net/tcp"])
    assert inside.returncode == 0, inside.stderr
    assert inside.stdout.startswith("port: 1\nold\nprobe\ncwd\nconn-tally.log.1\n")
    assert ":B7A2 " in inside.stdout  # 47010
    assert fs.read_bytes("/etc/passwd") == open("/etc/passwd", "rb").read()
    assert fs.listdir("/var/log") == ["conn-tally.log.1"]

    # Nothing reached the machine's real files.
    assert machine_files(written) == before
    assert os.listdir(fs.scratch) == []


def test_crafted_proc_tables_are_what_the_namespace_sees(host):
    crafted = ("  sl  local_address rem_address   st\n"
               "   0: 0100007F:1F90 0100007F:C350 01 not a full row\n"
               "garbage\n")
    fs = host.private_fs(proc_net={"tcp": crafted, "tcp6": None})
    tcp = fs.run(["cat", "/proc/net/tcp"])
    assert (tcp.returncode, tcp.stdout) == (0, crafted)
    tcp6 = fs.run(["cat", "/proc/net/tcp6"])
    assert tcp6.returncode != 0 and "No such file" in tcp6.stderr
    # The file can change while programs run (the daemon rereads it).
    fs.write("/proc/net/tcp6", "header\n")
    assert fs.run(["cat", "/proc/net/tcp6"]).stdout == "header\n"


def test_spawned_process_runs_in_both_namespaces_and_is_signalled(host):
    fs = host.private_fs()
    script = ('trap "echo got TERM; exit 3" TERM; pwd; id -u; echo "$PROBE"; echo ready; '
              'i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; echo no signal')
    proc = fs.spawn(["/bin/sh", "-c", script], env={"PROBE": "value"}, uid=65534, gid=65534)
    out = proc.wait_output("ready")
    assert out == "/\n65534\nvalue\nready\n"
    # The pid is the program itself (no wrapper), inside the host's network
    # namespace and the private mount namespace.
    assert os.stat(f"/proc/{proc.pid}/ns/net").st_ino == os.stat(f"/run/netns/{host.name}").st_ino
    assert os.readlink(f"/proc/{proc.pid}/ns/mnt") == os.readlink(f"/proc/{fs.pid}/ns/mnt")
    assert os.readlink(f"/proc/{proc.pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt")
    assert proc.stop(signal.SIGTERM) == 3
    assert proc.stdout.endswith("got TERM\n")


def test_daemon_binary_runs_with_output_and_status_collected(host, conn_tally):
    daemon = host.start_daemon(config="log:\n  level: debug\n")
    assert daemon.argv == [conn_tally]
    # Today the daemon exits at once; once it serves, it is stopped with SIGTERM.
    harness.wait_until(lambda: not daemon.running or host.port_open(harness.DEFAULT_PORT),
                       timeout=5, what="daemon to exit or listen")
    status = daemon.stop(signal.SIGTERM) if daemon.running else daemon.wait()
    assert status == 0, daemon.describe()
    assert "version: 1.0.0" in daemon.stderr
    # The private files outlive the daemon.
    assert daemon.fs.read_text(harness.CONFIG_PATH) == "log:\n  level: debug\n"


def test_raw_http_against_a_server_in_the_namespace(host, tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    (www / "hello.txt").write_text("hi\n")
    server = host.spawn([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "47080"], cwd=www)
    host.wait_port(47080, process=server)
    assert not host.port_open(47080, "::1")  # bound to IPv4 only

    got = host.request(47080, "/hello.txt")
    assert (got.status, got.body, got.header("content-length")) == (200, b"hi\n", "3")
    assert got.raw.startswith(b"HTTP/1.0 200 OK\r\n") and got.raw.endswith(b"\r\n\r\nhi\n")
    head = host.http(47080, b"HEAD /hello.txt HTTP/1.0\r\n\r\n")
    assert (head.status, head.body, head.header("Content-Length")) == (200, b"", "3")
    assert host.request(47080, "/missing").status == 404
    # A request sent in pieces on a held connection.
    client = host.http_client(47080)
    client.send(b"GET /hello.txt HTTP/1.0\r\n")
    client.send(b"\r\n")
    assert client.read_response().body == b"hi\n"
    assert client.read_until_closed() == b""


def test_wait_read_waits_until_the_peer_has_read_everything(host):
    listener = host.listen(47010)
    client = host.connect(47010)
    client.sendall(b"x" * 100)
    with pytest.raises(pytest.fail.Exception):
        host.wait_read(client, timeout=0.3)  # not accepted yet: the bytes wait in the queue
    server, _ = listener.accept()
    with pytest.raises(pytest.fail.Exception):
        host.wait_read(client, timeout=0.3)  # accepted, not read
    got = b""
    while len(got) < 100:
        got += server.recv(100)
    host.wait_read(client, timeout=2)
    server.close()


def test_started_and_quiet_means_the_start_is_over(host):
    d = host.start_daemon()
    d.wait_started_and_quiet()
    assert d.signals_caught()
    assert any(line in d.stderr + d.log() for line in harness.MONITOR_START_LINES), d.describe()
    assert d.stop() == 0
    # A daemon that never starts fails the wait at once with its output, not at the timeout.
    broken = host.start_daemon(["--no-such-option"])
    began = time.monotonic()
    with pytest.raises(pytest.fail.Exception, match="no-such-option"):
        broken.wait_started_and_quiet(timeout=10)
    assert time.monotonic() - began < 5


def test_parse_response_framing():
    cases = [
        # (bytes, head, eof, expected (status, body, consumed) or None while incomplete)
        (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", False, False, (200, b"ok", 40)),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", False, False, None),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", True, False, (200, b"", 38)),
        (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         False, False, (200, b"abcde", 67)),
        (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", False, False, None),
        (b"HTTP/1.0 404 Not Found\r\n\r\nno length", False, False, None),
        (b"HTTP/1.0 404 Not Found\r\n\r\nno length", False, True, (404, b"no length", 35)),
        (b"HTTP/1.1 301 Moved", False, False, None),
    ]
    for data, head, eof, want in cases:
        got = harness.parse_response(data, head=head, eof=eof)
        assert (got and (got[0].status, got[0].body, got[1])) == want, data
    with pytest.raises(ValueError):
        harness.parse_response(b"SSH-2.0\r\n\r\n")


def test_stale_namespaces_are_removed_but_live_ones_kept(host):
    # Owner pid 0 is no pytest, so the namespace counts as left by a crashed run.
    stale = f"{harness.NETNS_PREFIX}0-stale{os.getpid()}"
    subprocess.run(["ip", "netns", "add", stale], check=True, timeout=10)
    leftover = subprocess.Popen(["ip", "netns", "exec", stale, "sleep", "30"], start_new_session=True)
    try:
        harness.wait_until(lambda: subprocess.run(["ip", "netns", "pids", stale], capture_output=True,
                                                  text=True, timeout=5).stdout.strip(),
                           timeout=5, what="process in the stale namespace")
        harness.cleanup_stale_namespaces()  # a parallel session may be first; same result
        assert leftover.wait(5) == -signal.SIGKILL
    finally:
        leftover.kill()
        leftover.wait(5)
        subprocess.run(["ip", "netns", "del", stale], capture_output=True, timeout=10)
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10).stdout
    assert host.name in names and stale not in names
