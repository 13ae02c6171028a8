"""--tcp.source=ebpf: counts kept by a BPF program as sockets change state. The bodies
equal those of the socket tables for the same connections, connections that existed
before the start are counted, counts follow heavy churn without drift, and a start that
cannot load the program fails with a message naming the cause."""

import collections
import random
import re
import socket
import struct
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
    # Both scrapes go over connections held open from fixed client ports, so both see
    # the same sockets.
    to_ebpf = harness.HttpClient(host.connect(PORT))
    to_proc = harness.HttpClient(host.connect(PORT + 1))
    try:
        def same():
            a, b = scrape(to_ebpf), scrape(to_proc)
            return (a, b) if a == b else None
        try:
            got, _ = wait_until(same, timeout=5, what="equal bodies")
        except TimeoutError:
            assert scrape(to_ebpf) == scrape(to_proc)
    finally:
        to_ebpf.close()
        to_proc.close()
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
    assert "eBPF counts incomplete" not in d.log()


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
