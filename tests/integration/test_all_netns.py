"""--tcp.all-netns: every network namespace with a process is counted, each sample
labelled netns, container_id and pod_uid. Namespaces made by `ip netns` and by
`unshare -n`, each with a process holding connections (bench/hold_connections.c); one
moved into a hand-made Kubernetes-shaped cgroup; a podman container (runc); namespaces
whose processes come and go during scrapes; a real Prometheus storing the series.

The daemon sees every process of this machine, and with them namespaces other tests
made: assertions look only at the namespaces a test made itself, known by inode."""

import os
import re
import select
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

import harness
from harness import wait_until
from test_container import ulimits
from test_operator import PROM_PORT, PROMETHEUS, need, prom_query

TOP = Path(__file__).resolve().parents[2]
PORT = harness.DEFAULT_PORT
METRIC = "netstat_tcp_longterm_connections_total"
SAMPLE = re.compile(r'^' + METRIC + r'\{container_id="([^"]*)",netns="(\d*)",pod_uid="([^"]*)",port="(\d+)",'
                    r'tcp_version="([46])"\} (\d+)$', re.M)
CGROUP2 = Path("/sys/fs/cgroup/unified")


@pytest.fixture(scope="module")
def hold_connections(tmp_path_factory):
    """bench/hold_connections.c built static, so that it also runs alone in a container."""
    harness.require_root()
    out = tmp_path_factory.mktemp("hold") / "hold_connections"
    built = subprocess.run(["gcc", "-O2", "-static", "-o", str(out), str(TOP / "bench" / "hold_connections.c")],
                           capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    return str(out)


class Holder:
    """A process holding n connections to its own listener on `port` (or to `ports`
    listeners from `port` on, in turn), started through `prefix` (which joins or makes its
    network namespace and execs it in its own pid); ends when its standard input closes."""

    def __init__(self, prefix, hold, n, port, ports=1):
        self.n, self.port = n, port
        self.popen = subprocess.Popen([*prefix, hold, str(n), str(port), str(ports)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        ready, _, _ = select.select([self.popen.stdout], [], [], 20)
        line = self.popen.stdout.readline() if ready else b""
        if not line.startswith(b"ready"):
            self.stop()
            pytest.fail(f"holder did not start: {line!r} {self.popen.stderr.read()!r}")
        self.netns = str(os.stat(f"/proc/{self.popen.pid}/ns/net").st_ino)

    def stop(self):
        if self.popen.poll() is None:
            self.popen.stdin.close()
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)


@pytest.fixture
def holders(tmp_path):
    """Starts holders and the network namespaces they need; all gone after the test."""
    started, hosts = [], []

    def start(kind, hold, n, port):
        if kind == "ip netns":
            other = harness.Host(tmp_path / f"other{len(hosts)}")
            hosts.append(other)
            prefix = [shutil.which("ip"), "netns", "exec", other.name]
        else:
            prefix = [shutil.which("unshare"), "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']
        holder = Holder(prefix, hold, n, port)
        started.append(holder)
        return holder

    yield start
    for holder in started:
        holder.stop()
    for other in hosts:
        other.close()


def samples(body: str) -> list[tuple]:
    """(container_id, netns, pod_uid, port, tcp_version, value) of every sample line; every
    line of the body is a comment or such a sample."""
    lines = [line for line in body.splitlines() if not line.startswith("#")]
    found = SAMPLE.findall(body)
    assert len(found) == len(lines), body
    return [(c, n, p, int(port), v, int(value)) for c, n, p, port, v, value in found]


def of(body: str, netns: str) -> dict:
    """port → count of one namespace's IPv4 samples, the scrape's own connection left out."""
    return {port: value for _, n, _, port, v, value in samples(body) if n == netns and v == "4" and port != PORT}


def scrape(host) -> str:
    # Every namespace of the machine is read, each read walking every socket of the
    # machine: on a busy shared machine a scrape may take seconds.
    r = host.request(PORT, "/metrics", timeout=30)
    assert r.status == 200, r.raw
    return r.body.decode()


def own_netns(host) -> str:
    return str(os.stat(f"/run/netns/{host.name}").st_ino)


def test_every_namespace_counted_exactly_and_labelled(host, holders, hold_connections):
    own = own_netns(host)
    host.open_connections(47100, count=2)
    by_ip = holders("ip netns", hold_connections, 3, 47200)
    by_unshare = holders("unshare", hold_connections, 4, 47300)
    d = host.start_daemon(["--tcp.all-netns", "--tcp.inbound-only"])
    d.wait_port(PORT)

    body = scrape(host)
    # Only listened-on ports, per namespace: the client ends are in the same tables.
    assert of(body, own) == {47100: 2}
    assert of(body, by_ip.netns) == {47200: 3}
    assert of(body, by_unshare.netns) == {47300: 4}
    for c, n, p, *_ in samples(body):
        if n in (own, by_ip.netns, by_unshare.netns):
            assert (c, p) == ("", ""), body
    # The registry's order: by container_id, then netns, then port.
    keys = [(c, n, p, str(port), v) for c, n, p, port, v, _ in samples(body)]
    assert keys == sorted(keys)
    # Root sees every process: nothing to warn about at start.
    assert "--tcp.all-netns: " not in d.log()

    # A namespace whose holder is gone is no longer served, without an error.
    by_unshare.stop()
    body = wait_until(lambda: (b := scrape(host)) and by_unshare.netns not in b and b, what="namespace gone")
    assert of(body, by_ip.netns) == {47200: 3}
    assert "left out" not in d.log()


def test_without_the_option_or_other_namespaces(host, holders, hold_connections):
    own = own_netns(host)
    host.open_connections(47400, count=2)
    holders("ip netns", hold_connections, 3, 47500)
    # Off: the body of every earlier release, whatever other namespaces hold.
    d = host.start_daemon([])
    d.wait_port(PORT)
    body = scrape(host)
    assert 'netns="' not in body
    assert f'{METRIC}{{port="47400",tcp_version="4"}} 2\n' in body
    d.stop()

    # On, in a PID namespace of its own: it sees no other process, so no other namespace,
    # and its own samples carry its netns and empty container_id and pod_uid.
    fs = host.private_fs()
    proc = fs.spawn([shutil.which("unshare"), "--pid", "--fork", "--mount-proc", harness.daemon_binary(),
                     "--tcp.all-netns"])
    host.wait_port(PORT, process=proc)
    got = samples(scrape(host))
    assert {n for _, n, *_ in got} == {own}
    # Said once at start, with what to do.
    log = fs.path(harness.LOG_PATH).read_text()
    assert log.count("--tcp.all-netns: the daemon runs in a PID namespace of its own") == 1, log
    assert "hostPID: true" in log
    assert {(c, p) for c, _, p, *_ in got} == {("", "")}
    assert [value for _, _, _, port, _, value in got if port == 47400] == [2]


NOBODY = 65534
NETNS_GAUGE = re.compile(r"^conn_tally_netns_(discovered|read|unreadable) (\d+)$", re.M)
SKIPPED = re.compile(r'^conn_tally_netns_skipped\{reason="(\w+)"\} (\d+)$', re.M)


def adds_up(gauges: dict, skipped: dict) -> bool:
    """Every namespace read, unreadable or left out by a bound is among those found."""
    return gauges["read"] + gauges["unreadable"] + sum(skipped.values()) <= gauges["discovered"]


def test_without_ptrace_access_it_warns_once_and_counts_what_it_leaves_out(host, holders, hold_connections):
    """As nobody (no CAP_SYS_PTRACE) the namespace links of root's processes are refused:
    the start says so once at warning with what to grant, and every scrape's gauges count
    the namespaces left out; the daemon's own is served."""
    own = own_netns(host)
    host.open_connections(47600, count=2)
    other = holders("ip netns", hold_connections, 3, 47700)  # root's, in a namespace of its own
    fs = host.private_fs()
    fs.write(harness.LOG_PATH, "")
    os.chown(fs.path(harness.LOG_PATH), NOBODY, NOBODY)
    d = fs.start_daemon(["--tcp.all-netns", "--web.exporter-metrics"], uid=NOBODY, gid=NOBODY)
    d.wait_port(PORT)
    for _ in range(2):
        body = scrape(host)
        assert re.search(r"^# TYPE conn_tally_netns_unreadable gauge$", body, re.M), body
        gauges = {name: int(value) for name, value in NETNS_GAUGE.findall(body)}
        assert gauges.keys() == {"discovered", "read", "unreadable"}, body
        assert gauges["discovered"] >= 1 and gauges["read"] >= 1
        # At least the holder's namespace, which holds root's processes only; the
        # namespaces left out are among those found.
        assert gauges["unreadable"] >= 1, body
        assert adds_up(gauges, {r: int(n) for r, n in SKIPPED.findall(body)}), body
        assert f'netns="{own}",pod_uid="",port="47600",tcp_version="4"}} 2' in body
        assert f'netns="{other.netns}"' not in body
    log = d.log()
    warnings = [line for line in log.splitlines() if "--tcp.all-netns: " in line]
    assert len(warnings) == 1, log
    assert warnings[0].startswith("[WARNING] ") and "cannot be read" in warnings[0], warnings
    assert "grant the daemon CAP_SYS_PTRACE" in warnings[0]


def removed(directory: Path) -> bool:
    """Removes an empty cgroup; False while a process that just exited still holds it."""
    try:
        directory.rmdir()
    except FileNotFoundError:
        pass
    except OSError:
        return False
    return True


def cgroup_view(host):
    """A private file system where the cgroup2 hierarchy is mounted at /sys/fs/cgroup, so
    that a daemon there can look at who owns each cgroup: `ip netns exec`, which the
    harness starts daemons through, mounts a /sys of its own without it."""
    fs = host.private_fs()
    done = fs.run(["mount", "-t", "cgroup2", "cgroup2", "/sys/fs/cgroup"])
    assert done.returncode == 0, done.stderr
    return fs


def test_pod_uid_and_container_id_from_a_kubernetes_cgroup(host, holders, hold_connections):
    if not (CGROUP2 / "cgroup.procs").exists():
        pytest.skip(f"no cgroup2 hierarchy at {CGROUP2}")
    pod = str(uuid.uuid4())
    container = os.urandom(32).hex()
    slices = ["kubepods.slice", "kubepods-burstable.slice",
              f"kubepods-burstable-pod{pod.replace('-', '_')}.slice", f"cri-containerd-{container}.scope"]
    top = CGROUP2 / f"conntally-test-{os.getpid()}"
    scope = top.joinpath(*slices)
    scope.mkdir(parents=True)
    holder = None
    try:
        holder = holders("unshare", hold_connections, 5, 47600)
        (scope / "cgroup.procs").write_text(str(holder.popen.pid))
        d = cgroup_view(host).start_daemon(["--tcp.all-netns", "--tcp.port=47600"])
        d.wait_port(PORT)
        got = [s for s in samples(scrape(host)) if s[1] == holder.netns]
        assert got == [(container, holder.netns, pod, 47600, "4", 5)]
    finally:
        if holder is not None:
            holder.stop()
        for depth in range(len(slices), -1, -1):
            path = top.joinpath(*slices[:depth])
            wait_until(lambda: removed(path), timeout=5, what=f"{path} removed")


def test_namespaces_exiting_during_scrapes_are_left_out_quietly(host, holders, hold_connections):
    steady = holders("ip netns", hold_connections, 3, 47700)
    d = host.start_daemon(["--tcp.all-netns", "--tcp.port=47700"])
    d.wait_port(PORT)
    # Namespaces that live a few milliseconds each, made and gone all through the scrapes.
    churn = subprocess.Popen(["sh", "-c", "i=0; while [ $i -lt 500 ]; do unshare -n sleep 0.0$((i % 5)); "
                              "i=$((i+1)); done"], start_new_session=True)
    try:
        deadline = time.monotonic() + 20
        for _ in range(40):
            if time.monotonic() > deadline:
                break
            assert of(scrape(host), steady.netns) == {47700: 3}
    finally:
        churn.kill()
        churn.wait(5)
    # Nothing failed, nothing warned: a process gone meanwhile is no fault.
    assert "left out" not in d.log()
    assert "获取 TCP 连接失败" not in d.log()


def podman(*args, timeout=120, check=True):
    done = subprocess.run(["podman", "--runtime", "runc", *args], capture_output=True, text=True, timeout=timeout)
    if check:
        assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


def test_podman_container_and_prometheus_query_by_container_id(host, tmp_path, hold_connections):
    prometheus = need(PROMETHEUS)
    for tool in ("podman", "runc"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/install-deps.sh image)")
    # An image of the holder alone, and a container in a namespace of its own.
    image = f"localhost/conn-tally-netns-test:{os.getpid()}"
    root = tmp_path / "rootfs"
    root.mkdir()
    shutil.copy(hold_connections, root / "hold_connections")
    subprocess.run(["tar", "-C", str(root), "-cf", str(tmp_path / "rootfs.tar"), "."], check=True)
    podman("import", str(tmp_path / "rootfs.tar"), image)
    pod_host = harness.Host(tmp_path / "pod")
    name = f"conntally-netns-{os.getpid()}"
    try:
        # The holder is the container's PID 1 and its only program.
        container = podman("run", "-d", "-i", *ulimits(), "--name", name, f"--network=ns:/run/netns/{pod_host.name}",
                           image, "/hold_connections", "6", "47800", "1").stdout.strip()
        assert re.fullmatch(r"[0-9a-f]{64}", container), container
        netns = str(os.stat(f"/run/netns/{pod_host.name}").st_ino)

        d = host.start_daemon(["--tcp.all-netns", "--tcp.inbound-only"])
        d.wait_port(PORT)

        def ours():
            got = [s for s in samples(scrape(host)) if s[1] == netns]
            return got if got and got[0][5] == 6 else None

        assert wait_until(ours, timeout=20, what="the container's connections") == [
            (container, netns, "", 47800, "4", 6)]

        host.start_prometheus(prometheus, (
            "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
            "scrape_configs:\n  - job_name: conn_tally\n    static_configs:\n"
            f"      - targets: ['127.0.0.1:{PORT}']\n"), tmp_path, PROM_PORT)

        def stored():
            result = prom_query(host, f'sum by (netns, port) ({METRIC}{{container_id="{container}"}})')
            return result or None

        try:
            result = wait_until(stored, timeout=40, interval=0.5, what="the container's series in Prometheus")
        except TimeoutError:
            pytest.fail(f"not stored; targets: {host.request(PROM_PORT, '/api/v1/targets').body!r}")
        assert [(r["metric"], r["value"][1]) for r in result] == [({"netns": netns, "port": "47800"}, "6")]
    finally:
        podman("rm", "-f", "-t", "0", name, check=False)
        podman("rmi", "-f", image, check=False)
        pod_host.close()


def as_nobody_alone():
    """A prefix: nobody, in a user namespace and a network namespace of its own, as any
    user makes them (`unshare -rn`), loopback up."""
    for tool in ("setpriv", "unshare", "ip"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    return [shutil.which("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            shutil.which("unshare"), "-rn", "sh", "-c", shutil.which("ip") + ' link set lo up && exec "$0" "$@"']


def test_namespaces_any_user_makes_add_little_and_are_counted(host, holders, hold_connections):
    """As nobody, three `unshare -rn` namespaces with 2,000 listeners and a connection to each,
    beside nobody's daemon: the scrape stays small and quick and serves what it left out;
    asked to read them, the samples per namespace are bounded and what is cut is served."""
    hold = host.reachable_copy(hold_connections)
    holders("ip netns", hold_connections, 1, 47700)  # root's alone: hidden from nobody

    def start(args):
        fs = host.private_fs()
        fs.write(harness.LOG_PATH, "")
        os.chown(fs.path(harness.LOG_PATH), NOBODY, NOBODY)
        return fs.start_daemon(args, uid=NOBODY, gid=NOBODY)

    args = ["--tcp.all-netns", "--tcp.inbound-only", "--web.exporter-metrics"]
    d = start(args)
    d.wait_port(PORT)
    before = len(host.request(PORT, "/metrics", timeout=30).body.splitlines())
    made = []
    try:
        for _ in range(3):
            made.append(Holder(as_nobody_alone(), hold, 2000, 20000, ports=2000))
        for port in (PORT, PORT + 1):
            if port == PORT + 1:
                # A daemon that asks for them: of each, the samples of the lowest 100 ports.
                capped = start([f"--listen={PORT + 1}", *args, "--tcp.netns-user-owned", "--tcp.netns-max-series=100"])
                capped.wait_port(PORT + 1)
            started = time.monotonic()
            r = host.request(port, "/metrics", timeout=30)
            took = time.monotonic() - started
            body = r.body.decode()
            assert len(body.splitlines()) - before < 1000, (port, len(body.splitlines()), before)
            gauges = {name: int(value) for name, value in NETNS_GAUGE.findall(body)}
            skipped = {reason: int(n) for reason, n in SKIPPED.findall(body)}
            assert skipped.keys() == {"user_namespace", "limit", "budget"}, body
            assert adds_up(gauges, skipped), (gauges, skipped)
            # Root's namespaces are hidden from nobody.
            assert gauges["unreadable"] >= 1, gauges
            labelled = [(c, n, p, int(port_), v, int(value)) for c, n, p, port_, v, value in SAMPLE.findall(body)]
            served = {h.netns: [s for s in labelled if s[1] == h.netns] for h in made}
            if port == PORT:
                assert took < 2, took
                assert skipped["user_namespace"] >= 3, skipped
                assert all(not found for found in served.values()), served
            else:
                # The lowest 100 ports of each, their one connection each; the rest counted.
                for found in served.values():
                    assert [(port_, value) for *_, port_, _, value in found] == [(p, 1) for p in range(20000, 20100)]
                cut = int(re.search(r"^conn_tally_netns_series_skipped (\d+)$", body, re.M).group(1))
                assert cut >= 3 * 1900, body
        # Said once, while it lasts.
        notes = [line for line in d.log().splitlines() if "owned by other user namespaces are not read" in line]
        assert len(notes) == 1 and notes[0].startswith("[INFO] "), d.log()
        warnings = [line for line in capped.log().splitlines() if "--tcp.netns-max-series=100" in line]
        assert len(warnings) == 1 and warnings[0].startswith("[WARNING] "), capped.log()
    finally:
        for holder in made:
            holder.stop()


def test_labels_only_from_cgroups_a_runtime_made(host, hold_connections):
    """Cgroups named like a pod's container, made where users make cgroups: in a subtree
    delegated to nobody, by nobody; under a user manager's subtree (made here by root, named
    as systemd names them). A process of nobody's own namespace in each: never labelled.
    Without --tcp.netns-user-owned such a namespace is not read at all."""
    if not (CGROUP2 / "cgroup.procs").exists():
        pytest.skip(f"no cgroup2 hierarchy at {CGROUP2}")
    hold = host.reachable_copy(hold_connections)
    prefix = as_nobody_alone()
    pod = str(uuid.uuid4())
    container = os.urandom(32).hex()
    forged = [f"kubepods-besteffort-pod{pod.replace('-', '_')}.slice", f"docker-{container}.scope"]
    top = CGROUP2 / f"conntally-forged-{os.getpid()}"
    delegated = top / "delegated"
    user = top / "user.slice" / f"user-{NOBODY}.slice" / f"user@{NOBODY}.service"
    made, holders_ = [top, delegated], []
    delegated.mkdir(parents=True)
    try:
        for name in ("", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"):
            os.chown(delegated / name, NOBODY, NOBODY)
        nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        subprocess.run([*nobody, "mkdir", "-p", str(delegated.joinpath(*forged))], check=True, timeout=10)
        for depth in range(1, len(forged) + 1):
            made.append(delegated.joinpath(*forged[:depth]))
        for depth in range(1, 4 + len(forged)):
            made.append(top.joinpath(*(list(user.relative_to(top).parts) + forged)[:depth]))
        user.joinpath(*forged).mkdir(parents=True)
        in_delegated = Holder(prefix, hold, 2, 47900)
        in_user = Holder(prefix, hold, 3, 47900)
        holders_ += [in_delegated, in_user]
        # Into nobody's subtree by root, then on into the forged scope by nobody itself.
        (delegated / "cgroup.procs").write_text(str(in_delegated.popen.pid))
        subprocess.run([*nobody, "sh", "-c", f"echo {in_delegated.popen.pid} > {delegated.joinpath(*forged)}/cgroup.procs"],
                       check=True, timeout=10)
        (user.joinpath(*forged) / "cgroup.procs").write_text(str(in_user.popen.pid))
        for holder, where in ((in_delegated, delegated), (in_user, user)):
            assert f"{where.relative_to(CGROUP2)}/{forged[0]}/{forged[1]}" in Path(
                f"/proc/{holder.popen.pid}/cgroup").read_text()

        d = cgroup_view(host).start_daemon(["--tcp.all-netns", "--tcp.port=47900"])
        d.wait_port(PORT)
        body = scrape(host)
        assert pod not in body and container not in body, body
        assert not [s for s in samples(body) if s[1] in (in_delegated.netns, in_user.netns)], body
        counted = host.start_daemon([f"--listen={PORT + 1}", "--tcp.all-netns", "--tcp.netns-user-owned",
                                     "--tcp.port=47900"], fs=d.fs)
        counted.wait_port(PORT + 1)
        body = host.request(PORT + 1, "/metrics", timeout=30).body.decode()
        assert pod not in body and container not in body, body
        got = sorted(s for s in samples(body) if s[1] in (in_delegated.netns, in_user.netns))
        assert got == sorted([("", in_delegated.netns, "", 47900, "4", 2), ("", in_user.netns, "", 47900, "4", 3)])
    finally:
        for holder in holders_:
            holder.stop()
        for path in reversed(made):
            wait_until(lambda: removed(path), timeout=5, what=f"{path} removed")
