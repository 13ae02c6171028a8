"""A fleet: three hosts, each a network namespace with its own daemon and its own
connections, and one Prometheus server in a fourth namespace that scrapes all
three every second over veth links (198.18.0.0/15, a range for such tests).
The links join the Prometheus namespace to each host and nothing else, so no
traffic leaves the test's namespaces. Prometheus' HTTP API is queried from
inside its namespace and must hold, per host and port, what that host's own
socket table says."""

import json
import shutil
import subprocess
import urllib.parse

import pytest

from harness import Host, daemon_binary, established_by_port, require_root, wait_until

METRIC = "netstat_tcp_longterm_connections_total"
PROMETHEUS = "/usr/bin/prometheus"
PROM_PORT = 9090
DAEMON_PORT = 9669

# name, the host's address and Prometheus' address on their link (/24), and the
# connections the host holds: local port -> count.
FLEET = (
    ("db", "198.18.1.2", "198.18.1.1", {5432: 3, 22: 1}),
    ("cache", "198.18.2.2", "198.18.2.1", {6379: 5}),
    ("web", "198.18.3.2", "198.18.3.1", {443: 2, 8080: 4}),
)


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


def link(host: Host, host_addr: str, server: Host, server_addr: str, server_if: str) -> None:
    """A veth pair created straight inside the two namespaces (never in the
    machine's own), addressed and up; it vanishes with either namespace."""
    ip("link", "add", "uplink", "netns", host.name, "type", "veth",
       "peer", "name", server_if, "netns", server.name)
    for ns, dev, addr in ((host.name, "uplink", host_addr), (server.name, server_if, server_addr)):
        ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
        ip("-n", ns, "link", "set", dev, "up")


@pytest.fixture
def fleet(tmp_path):
    """(Prometheus' Host, [(name, Host, address, connections)]), everything torn
    down afterwards, pass or fail."""
    require_root()
    daemon_binary()
    if shutil.which(PROMETHEUS) is None:
        pytest.skip(f"{PROMETHEUS} is not installed")
    made: list[Host] = []
    try:
        server = Host(tmp_path / "prometheus")
        made.append(server)
        members = []
        for index, (name, addr, server_addr, conns) in enumerate(FLEET, 1):
            host = Host(tmp_path / name)
            made.append(host)
            link(host, addr, server, server_addr, f"fleet{index}")
            members.append((name, host, addr, conns))
        yield server, members
    finally:
        for host in reversed(made):
            host.close()


def query(server: Host, expr: str) -> list:
    r = server.request(PROM_PORT, "/api/v1/query?query=" + urllib.parse.quote(expr, safe=""))
    assert r.status == 200, r.raw
    reply = json.loads(r.body)
    assert reply["status"] == "success", reply
    return reply["data"]["result"]


def served(server: Host, name: str) -> dict[int, int]:
    """Port -> count of the host's latest scrape, as Prometheus holds it."""
    return {int(s["metric"]["port"]): int(s["value"][1])
            for s in query(server, f'{METRIC}{{job="conn_tally", host="{name}"}}')}


def matches_table(server: Host, name: str, host: Host):
    """The served counts when they equal the host's own table (its scrape port
    aside, where Prometheus' connection may come and go); else None."""
    seen, table = served(server, name), established_by_port(host.tcp_table())
    if seen.pop(DAEMON_PORT, 0) < 1:
        return None
    table.pop(DAEMON_PORT, None)
    return seen if seen == dict(table) else None


def test_prometheus_scrapes_a_fleet(fleet, tmp_path):
    server, members = fleet
    held = {}
    for name, host, addr, conns in members:
        held[name] = {port: host.open_connections(port, count) for port, count in conns.items()}
        d = host.start_daemon()
        d.wait_port(DAEMON_PORT)
        # The daemon answers on the link, not only on its loopback.
        assert server.request(DAEMON_PORT, "/healthz", addr=addr).status == 200

    targets = "".join(f"      - targets: ['{addr}:{DAEMON_PORT}']\n        labels: {{host: {name}}}\n"
                      for name, _, addr, _ in members)
    prometheus = server.start_prometheus(
        PROMETHEUS, "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: conn_tally\n    static_configs:\n" + targets, tmp_path, PROM_PORT, timeout=20)

    def all_up():
        up = {s["metric"]["host"]: s["value"][1] for s in query(server, 'up{job="conn_tally"}')}
        return up if up == {name: "1" for name, *_ in members} else None
    wait_until(all_up, timeout=20, interval=0.25, what="all three targets up")

    for name, host, addr, conns in members:
        seen = wait_until(lambda: matches_table(server, name, host), timeout=15, interval=0.25,
                          what=f"Prometheus' series of {name} to match its table")
        # Each host's own ports, with its own counts; the other hosts' ports are absent.
        assert {port: seen[port] for port in conns} == conns, (name, seen)
        others = {p for other, *_, c in members if other != name for p in c} - set(conns)
        assert not others & set(seen), (name, seen)
        labels = query(server, f'{METRIC}{{host="{name}", port="{next(iter(conns))}"}}')[0]["metric"]
        assert labels == {"__name__": METRIC, "job": "conn_tally", "host": name,
                          "instance": f"{addr}:{DAEMON_PORT}", "port": str(next(iter(conns))),
                          "tcp_version": "4"}

    # Connections change on one host: the next scrapes show it there, and only there.
    db = members[0][1]
    for conn in held["db"][5432][:2]:
        conn.close()
    db.open_connections(5433, count=2)
    def db_changed():
        seen = matches_table(server, "db", db)
        return seen if seen and seen.get(5432) == 1 and seen.get(5433) == 2 else None
    wait_until(db_changed, timeout=15, interval=0.25, what="db's new counts in Prometheus")
    assert served(server, "cache")[6379] == 5 and served(server, "web")[8080] == 4
    assert prometheus.running
