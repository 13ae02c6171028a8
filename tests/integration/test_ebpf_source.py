"""--tcp.source=ebpf: counts kept by a BPF program as sockets change state. The bodies
equal those of the socket tables for the same connections, connections that existed
before the start are counted, counts follow heavy churn without drift, and a start that
cannot load the program fails with a message naming the cause."""

import collections
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import threading

import pytest

import harness
from harness import build_request, wait_until

PORT = harness.DEFAULT_PORT
METRIC = "netstat_tcp_longterm_connections_total"
SAMPLE = re.compile(rf'^{METRIC}{{port="(\d+)",tcp_version="([46])"}} (\d+)$', re.M)


def ebpf_works(host) -> bool:
    """Whether this machine can load the program at all (root, BTF, a build with it)."""
    d = host.start_daemon(["--tcp.source=ebpf", f"--listen={PORT + 7}"])
    try:
        wait_until(lambda: not d.running or host.port_open(PORT + 7), timeout=10, what="a start or a failure")
        return d.running
    finally:
        d.kill()


@pytest.fixture
def ebpf_host(host):
    if not ebpf_works(host):
        pytest.skip("the eBPF source cannot load here (no BTF, or a build without eBPF support)")
    return host


def scrape(client) -> bytes:
    client.send(build_request("GET", "/metrics", headers={"Connection": "keep-alive"}))
    r = client.read_response()
    assert r.status == 200
    return r.body


def samples(body: bytes) -> dict:
    return {(int(p), int(v)): int(n) for p, v, n in SAMPLE.findall(body.decode())}


def equal_bodies(host) -> bytes:
    """The body that the ebpf daemon (PORT) and the proc one (PORT + 1) agree on, each scraped
    over a connection held open from a fixed client port, so that both see the same sockets."""
    to_ebpf = harness.HttpClient(host.connect(PORT))
    to_proc = harness.HttpClient(host.connect(PORT + 1))
    try:
        def same():
            a, b = scrape(to_ebpf), scrape(to_proc)
            return a if a == b else None
        try:
            return wait_until(same, timeout=5, what="equal bodies")
        except TimeoutError:
            assert scrape(to_ebpf) == scrape(to_proc)
            raise
    finally:
        to_ebpf.close()
        to_proc.close()


@pytest.mark.parametrize("args", [
    (),
    ("--tcp.scrape-tcp6",),
    ("--tcp.inbound-only",),
    ("--tcp.scrape-tcp6", "--tcp.inbound-only"),
    ("--tcp.port=47080", "--tcp.scrape-tcp6"),
], ids=["default", "tcp6", "inbound", "tcp6-inbound", "port-tcp6"])
def test_held_connections_give_the_body_of_the_tables(ebpf_host, args):
    host = ebpf_host
    # Before the start: IPv4, dual-stack and IPv6 listeners with clients, and an outbound
    # connection whose listener is gone.
    host.open_connections(47001, 3)
    host.open_connections(47080, 2, kind="mapped")
    host.open_connections(47443, 2, kind="ipv6")
    host.open_connections(47002, 2)
    host.listen(47002).close()
    ebpf = host.start_daemon(["--tcp.source=ebpf", *args])
    proc = host.start_daemon([f"--listen={PORT + 1}", *args], fs=ebpf.fs)
    ebpf.wait_port(PORT)
    proc.wait_port(PORT + 1)
    # After the start: more of each, and one of the earlier ones closed.
    host.open_connections(47001, 2)
    host.open_connections(47080, 1, kind="mapped")
    host.open_connections(47443, 1, kind="ipv6")
    got = equal_bodies(host)
    counts = samples(got)
    if not args:
        # Connections from before the start are counted beside the later ones.
        assert counts[(47001, 4)] == 5 and counts[(47002, 4)] == 2
    assert ebpf.running and proc.running
    assert "libbpf" not in ebpf.stderr


def ss_established(host) -> collections.Counter:
    """ESTABLISHED sockets per local port, as `ss -tn state established` lists them."""
    out = host.run(["ss", "-Htn", "state", "established"]).stdout
    found = collections.Counter()
    for line in out.splitlines():
        fields = line.split()
        # Recv-Q Send-Q Local Peer (the state column is left out when one state is asked).
        found[int(fields[2].rsplit(":", 1)[1])] += 1
    return found


def churn(host, total: int, ports, keep: list, seed: int) -> None:
    """Opens `total` connections in bursts and closes most of them: the client first
    (its end stays in TIME_WAIT), the server first, or by reset; a few are kept."""
    rng = random.Random(seed)
    listeners = [host.listen(p) for p in ports]
    opened = 0
    while opened < total:
        burst = []
        for _ in range(min(250, total - opened)):
            port_index = rng.randrange(len(ports))
            client = host.socket()
            client.settimeout(5)
            client.connect(("127.0.0.1", ports[port_index]))
            server, _ = listeners[port_index].accept()
            burst.append((client, server))
            opened += 1
        for client, server in burst:
            way = rng.randrange(10)
            if way == 0:
                keep.append((client, server))
                continue
            if way <= 3:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
                server.close()
            elif way <= 6:
                client.close()
                server.close()
            else:
                server.close()
                client.close()


def test_counts_follow_churn_and_equal_ss_without_drift(ebpf_host):
    host = ebpf_host
    ports = [47100 + i for i in range(8)]
    keep: list = []
    churn(host, 500, ports, keep, seed=1)
    # The daemon starts while connections come and go.
    worker = threading.Thread(target=churn, args=(host, 4500, ports, keep, 2))
    worker.start()
    d = host.start_daemon(["--tcp.source=ebpf"])
    worker.join(timeout=120)
    assert not worker.is_alive()
    d.wait_port(PORT)

    client = harness.HttpClient(host.connect(PORT))
    try:
        def compare():
            got = {port: n for (port, v), n in samples(scrape(client)).items()}
            want = ss_established(host)
            return None if got != want else got
        try:
            got = wait_until(compare, timeout=5, what="counts equal to ss")
        except TimeoutError:
            got = {port: n for (port, v), n in samples(scrape(client)).items()}
            assert got == ss_established(host)
        assert sum(got[p] for p in ports) == len(keep)
        # Every connection closed: only the scrape's own connection is left, in both.
        for c, s in keep:
            c.close()
            s.close()
        try:
            left = wait_until(compare, timeout=5, what="counts equal to ss after the closes")
        except TimeoutError:
            left = {port: n for (port, v), n in samples(scrape(client)).items()}
            assert left == ss_established(host)
        assert not set(left) & set(ports)
    finally:
        client.close()
    assert "the counts are full" not in d.log()


def test_invalid_source_is_an_option_error(host):
    d = host.start_daemon(["--tcp.source=kernel"])
    assert d.wait(timeout=5) == 1
    assert "invalid value \"kernel\" for flag 'tcp.source': must be proc or ebpf" in d.stderr
    assert not host.port_open(PORT)


@pytest.mark.parametrize("launcher", [
    ["capsh", "--drop=cap_bpf,cap_perfmon,cap_sys_admin", "--", "-c", 'exec "$@"', "sh"],
    ["setpriv", "--bounding-set=-bpf,-perfmon,-sys_admin", "--inh-caps=-all"],
], ids=["capsh", "setpriv"])
def test_start_without_capabilities_fails_naming_them(ebpf_host, launcher):
    host = ebpf_host
    fs = host.private_fs()
    d = fs.spawn([*launcher, harness.daemon_binary(), "--tcp.source=ebpf"])
    assert d.wait(timeout=10) == 1
    assert "--tcp.source=ebpf" in d.stderr and "needs CAP_BPF and CAP_PERFMON" in d.stderr, d.stderr
    assert not host.port_open(PORT)
    # The cause is in the log file as well.
    assert "needs CAP_BPF and CAP_PERFMON" in fs.read_text(harness.LOG_PATH)


def test_listener_without_bind_counts_its_connections_as_the_tables(ebpf_host):
    """listen() without bind(): the kernel picks the port after the change to LISTEN.
    With --tcp.inbound-only its connections are inbound in both sources."""
    host = ebpf_host

    def unbound_listener_with(n):
        listener = host.socket()
        listener.listen(8)
        port = listener.getsockname()[1]
        held = []
        for _ in range(n):
            client = host.connect(port)
            server, _ = listener.accept()
            held.append((client, server))
        return listener, port, held

    before = unbound_listener_with(2)
    ebpf = host.start_daemon(["--tcp.source=ebpf", "--tcp.inbound-only"])
    proc = host.start_daemon([f"--listen={PORT + 1}", "--tcp.inbound-only"], fs=ebpf.fs)
    ebpf.wait_port(PORT)
    proc.wait_port(PORT + 1)
    after = unbound_listener_with(3)
    got = equal_bodies(host)
    counts = samples(got)
    assert counts[(before[1], 4)] == 2 and counts[(after[1], 4)] == 3
    # Closed, the listener takes nothing with it that it did not bring.
    after[0].close()
    for c, s in after[2]:
        c.close()
        s.close()
    client = harness.HttpClient(host.connect(PORT))
    try:
        left = wait_until(lambda: (s := samples(scrape(client))) and (after[1], 4) not in s and s,
                          what="the closed listener's port gone")
        assert left[(before[1], 4)] == 2
    finally:
        client.close()


MISSED = re.compile(r'^conn_tally_ebpf_missed_events_total\{reason="(\w+)"\} (\d+)$', re.M)
REASONS = {"map_full", "no_memory", "recursion", "busy", "waiting_listeners_full"}


def test_no_event_missed_through_churn_resets_and_timeouts(ebpf_host):
    host = ebpf_host
    ports = [47160 + i for i in range(4)]
    keep: list = []
    d = host.start_daemon(["--tcp.source=ebpf", "--web.exporter-metrics"])
    d.wait_port(PORT)
    # Closes by the client, by the server and by reset, from several threads at once.
    workers = [threading.Thread(target=churn, args=(host, 1500, [p + 10 * i for p in ports], keep, i))
               for i in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=120)
    assert not any(w.is_alive() for w in workers)
    # Connections that end by timing out: the retransmission timer closes them while
    # loopback is down.
    timed = host.open_connections(47199, 20)
    for conn in timed:
        for end in (conn.client, conn.server):
            end.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, 200)
    host.run(["ip", "link", "set", "lo", "down"])
    try:
        for conn in timed:
            conn.client.send(b"x")
            conn.server.send(b"y")
        wait_until(lambda: 47199 not in ss_established(host), timeout=15, what="timed-out connections closed")
    finally:
        host.run(["ip", "link", "set", "lo", "up"])
    client = harness.HttpClient(host.connect(PORT))
    try:
        def compare():
            got = {port: n for (port, v), n in samples(scrape(client)).items()}
            return got if got == ss_established(host) else None
        try:
            wait_until(compare, timeout=5, what="counts equal to ss")
        except TimeoutError:
            assert {port: n for (port, v), n in samples(scrape(client)).items()} == ss_established(host)
        missed = dict(MISSED.findall(scrape(client).decode()))
    finally:
        client.close()
    # Only runs that met another (the kernel skipping the program on a CPU where it runs,
    # a count being removed meanwhile) can be above zero, and the walks made that good.
    assert set(missed) == REASONS
    assert all(missed[r] == "0" for r in REASONS - {"recursion", "busy"}), missed
    for c, s in keep:
        c.close()
        s.close()


# Every namespace: the same samples as the tables read per namespace. Only the namespaces
# a test makes are compared; others' tests make namespaces on this host meanwhile.
from test_all_netns import Holder, hold_connections, holders  # noqa: E402,F401,F811
from test_all_netns import samples as labelled_samples  # noqa: E402


def made_here(body: str, namespaces: dict) -> dict:
    """name → {port: count} of the namespaces this test made, ports 47700-47799 alone."""
    by_inode = {inode: name for name, inode in namespaces.items()}
    found = {name: {} for name in namespaces}
    for _, netns, _, port, version, value in labelled_samples(body):
        if netns in by_inode and version == "4" and 47700 <= port < 47800:
            found[by_inode[netns]][port] = value
    return found


def test_every_namespace_as_the_tables_with_namespaces_coming_and_going(ebpf_host, holders, hold_connections):
    host = ebpf_host
    host.open_connections(47700, 2)
    a = holders("ip netns", hold_connections, 3, 47710)
    b = holders("unshare", hold_connections, 2, 47720)
    args = ["--tcp.all-netns", "--tcp.inbound-only"]
    ebpf = host.start_daemon(["--tcp.source=ebpf", *args])
    proc = host.start_daemon([f"--listen={PORT + 1}", *args], fs=ebpf.fs)
    ebpf.wait_port(PORT)
    proc.wait_port(PORT + 1)
    extra = []
    try:
        # After the start: more in the own namespace and in one that was there, and a
        # namespace that appears.
        host.open_connections(47701, 1)
        extra.append(Holder(["nsenter", f"--net=/proc/{a.popen.pid}/ns/net"], hold_connections, 2, 47711))
        c = holders("unshare", hold_connections, 4, 47730)
        namespaces = {"own": str(os.stat(f"/run/netns/{host.name}").st_ino), "a": a.netns, "b": b.netns, "c": c.netns}
        want = {"own": {47700: 2, 47701: 1}, "a": {47710: 3, 47711: 2}, "b": {47720: 2}, "c": {47730: 4}}

        def both():
            return (made_here(host.request(PORT, "/metrics", timeout=30).body.decode(), namespaces),
                    made_here(host.request(PORT + 1, "/metrics", timeout=30).body.decode(), namespaces))
        got = wait_until(lambda: (g := both()) and g[0] == want and g[1] == want and g, timeout=20,
                         what="every namespace counted", interval=0.2)
        assert got[0] == got[1] == want

        # A namespace whose last process is gone leaves no samples in either.
        b.stop()
        want["b"] = {}
        got = wait_until(lambda: (g := both()) and g[0] == want and g[1] == want and g, timeout=20,
                         what="the namespace gone", interval=0.2)
        assert got[0] == got[1] == want
        body = host.request(PORT, "/metrics", timeout=30).body.decode()
        assert f'netns="{b.netns}"' not in body
    finally:
        for h in extra:
            h.stop()
    assert ebpf.running and proc.running
    assert "left out" not in ebpf.log()


def test_every_namespace_without_cap_sys_admin_serves_what_it_lacks_as_unreadable(ebpf_host, holders,
                                                                                   hold_connections):
    """Without CAP_SYS_ADMIN the daemon cannot join another namespace to take in its
    connections from before the start: that namespace is either counted in full or served
    as unreadable, never served short while the gauges say all is well."""
    host = ebpf_host
    before = holders("ip netns", hold_connections, 3, 47750)
    fs = host.private_fs()
    d = fs.spawn(["setpriv", "--bounding-set=-sys_admin", "--inh-caps=-all", harness.daemon_binary(),
                  "--tcp.source=ebpf", "--tcp.all-netns", "--tcp.inbound-only", "--web.exporter-metrics"])
    host.wait_port(PORT, process=d)
    body = host.request(PORT, "/metrics", timeout=30).body.decode()
    counted = {port: value for _, netns, _, port, _, value in
               (s for s in labelled_samples("\n".join(line for line in body.splitlines()
                                                      if line.startswith(METRIC)))) if netns == before.netns}
    unreadable = int(re.search(r"^conn_tally_netns_unreadable (\d+)$", body, re.M).group(1))
    assert counted == {47750: 3} or (not counted and unreadable >= 1), (counted, unreadable)
    if not counted:
        log = fs.read_text(harness.LOG_PATH)
        assert log.count(f"network namespace {before.netns} left out until its sockets from before are counted") == 1


# Repair: changes the kernel never showed the program, and additions that had no room, are
# made good by a walk that recounts the namespace.
SUCCESS = re.compile(r'^conn_tally_scrape_success\{source="ebpf"\} (\d)$', re.M)
REPAIRS = re.compile(r'^conn_tally_ebpf_repairs_total (\d+)$', re.M)
REPAIR_WINDOW = 20  # the daemon walks at least every 10 s, and within 1 s of a loss; a loaded machine


def churn_until(host, port, stop: threading.Event) -> None:
    """Connects to `port` and closes, over and over, until `stop`."""
    listener = host.listen(port)
    listener.settimeout(5)
    while not stop.is_set():
        client = host.socket()
        client.connect(("127.0.0.1", port))
        server, _ = listener.accept()
        client.close()
        server.close()


def stall_until_aborted(host, listener, port: int, n: int) -> None:
    """n connections whose clients set TCP_USER_TIMEOUT to 1 ms and stall on a zero window
    (the server never reads): the kernel aborts them from its timer softirq, ESTABLISHED
    to CLOSE. Waits for that, then closes both ends."""
    pairs = []
    for _ in range(n):
        client = host.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        client.connect(("127.0.0.1", port))
        server, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, 1)
        client.setblocking(False)
        try:
            for _ in range(64):
                client.send(b"x" * 4096)
        except OSError:
            pass  # full (EAGAIN), or already aborted (ETIMEDOUT)
        pairs.append((client, server))

    def clients_left():
        out = host.run(["ss", "-Htn", "state", "established", "dst", f"127.0.0.1:{port}"]).stdout
        return len(out.splitlines())
    wait_until(lambda: clients_left() == 0, timeout=30, interval=0.1, what="stalled clients aborted")
    for client, server in pairs:
        client.close()
        server.close()


def test_connections_aborted_by_the_timer_under_churn_leave_no_count(ebpf_host):
    host = ebpf_host
    d = host.start_daemon(["--tcp.source=ebpf", "--web.exporter-metrics"])
    d.wait_port(PORT)
    stalled = host.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    stalled.bind(("127.0.0.1", 47300))
    stalled.listen(1024)
    stalled.settimeout(5)
    stop = threading.Event()
    churners = [threading.Thread(target=churn_until, args=(host, 47310 + i, stop)) for i in range(4)]
    for t in churners:
        t.start()
    try:
        for _ in range(4):
            stall_until_aborted(host, stalled, 47300, 500)
    finally:
        stop.set()
        for t in churners:
            t.join(timeout=30)
    assert not any(t.is_alive() for t in churners)
    stalled.close()
    client = harness.HttpClient(host.connect(PORT))
    try:
        def compare():
            got = {port: n for (port, v), n in samples(scrape(client)).items()}
            return got if got == ss_established(host) else None
        try:
            wait_until(compare, timeout=REPAIR_WINDOW, interval=0.2, what="counts equal to ss")
        except TimeoutError:
            assert {port: n for (port, v), n in samples(scrape(client)).items()} == ss_established(host)
        body = scrape(client).decode()
    finally:
        client.close()
    assert SUCCESS.search(body).group(1) == "1"
    missed = dict(MISSED.findall(body))
    if missed["recursion"] != "0":
        assert int(REPAIRS.search(body).group(1)) > 0


def test_a_full_map_heals_once_room_returns(ebpf_host, hold_connections):
    """An unprivileged user in a user namespace of its own fills the counts from the
    daemon's network namespace; a connection made meanwhile is counted once room
    returns, and scrapes say they are not whole until then."""
    host = ebpf_host
    hold = host.reachable_copy(hold_connections)
    as_nobody = [shutil.which("ip"), "netns", "exec", host.name, "setpriv", "--reuid=65534", "--regid=65534",
                 "--clear-groups"]
    if subprocess.run([*as_nobody, "unshare", "-U", "true"], capture_output=True, timeout=10).returncode != 0:
        pytest.skip("unprivileged user namespaces are not allowed here")
    d = host.start_daemon(["--tcp.source=ebpf", "--web.exporter-metrics", "--tcp.ebpf-max-groups=64"])
    d.wait_port(PORT)
    client = harness.HttpClient(host.connect(PORT))
    # Each client end of the filler is a group of its own: 80 fill the 64.
    filler = Holder([*as_nobody, "unshare", "-U"], hold, 80, 47500)
    try:
        wait_until(lambda: dict(MISSED.findall(scrape(client).decode()))["map_full"] != "0", timeout=10,
                   interval=0.2, what="the counts full")
        host.open_connections(47510, 1)
        body = wait_until(lambda: (b := scrape(client).decode()) and SUCCESS.search(b).group(1) == "0" and b,
                          timeout=REPAIR_WINDOW, interval=0.2, what="scrapes not whole")
        assert (47510, 4) not in samples(body.encode())
    finally:
        filler.stop()
    try:
        def healed():
            body = scrape(client)
            counts = samples(body)
            whole = SUCCESS.search(body.decode()).group(1) == "1"
            # Never whole while the connection is missing.
            if counts.get((47510, 4)) != 1:
                assert not whole, "a scrape said it was whole without the connection"
            return whole and counts
        counts = wait_until(healed, timeout=REPAIR_WINDOW, interval=0.2, what="the connection counted")
        assert {port: n for (port, v), n in counts.items()} == ss_established(host)
    finally:
        client.close()
    assert "the counts are full: 64 groups" in d.log()
