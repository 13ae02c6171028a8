"""The container image, built by packaging/build-image.sh (`make image`) from the
daemon under test and run by podman the way the DaemonSet runs it: its arguments,
its ConfigMap mounted read-only, user 65534, a read-only root file system, all
capabilities dropped, no privilege escalation. The container shares a test network
namespace (as a pod shares the node's with hostNetwork), so it counts the
connections held there, and a real Prometheus server in the same namespace scrapes
it. Records go to the container's standard output, so `podman logs` shows all of
them, the graceful stop included.

Needs root, podman and runc (scripts/install-deps.sh image). podman's default
runtime cannot run containers on this kind of machine (cgroups in hybrid mode), so
runc is named; a container is given its network namespace from outside, since
podman itself cannot run under `ip netns exec`."""

import collections
import ipaddress
import json
import os
import re
import resource
import shutil
import subprocess
import urllib.parse
from pathlib import Path

import pytest

from harness import TCP_LISTEN, daemon_binary, require_root, wait_until

TOP = Path(__file__).resolve().parents[2]
PKG = TOP / "packaging"
METRIC = "netstat_tcp_longterm_connections_total"
PROMETHEUS = "/usr/bin/prometheus"
PROM_PORT = 9090
PORT = 9669
VERSION = re.search(r"project\(conn_tally VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text())[1]
# Its own name, so that the test never replaces or removes an image `make image` built.
IMAGE = f"localhost/conn-tally-test:{VERSION}"
MAX_IMAGE_BYTES = 30_000_000


def inbound_by_port(rows) -> collections.Counter:
    """ESTABLISHED rows per local port whose address and port a listener covers: one on
    that address, or the wildcard of its family."""
    listening = {(r.local, r.local_port) for r in rows if r.state == TCP_LISTEN}
    return collections.Counter(
        r.local_port for r in rows if r.established and
        ({(r.local, r.local_port), (ipaddress.ip_address("0.0.0.0" if r.local.version == 4 else "::"),
                                    r.local_port)} & listening))


def podman(*args: str, timeout: float = 60, check: bool = True) -> subprocess.CompletedProcess:
    done = subprocess.run(["podman", "--runtime", "runc", *args], capture_output=True, text=True,
                          timeout=timeout)
    if check:
        assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


def ulimits() -> list[str]:
    """podman's default limits (a million descriptors) exceed this machine's hard
    limits, which a container may not raise: each within the hard limit."""
    options = []
    for name, limit in (("nofile", resource.RLIMIT_NOFILE), ("nproc", resource.RLIMIT_NPROC)):
        hard = resource.getrlimit(limit)[1]
        value = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        options.append(f"--ulimit={name}={value}:{value}")
    return options


def mebibytes(quantity: str) -> float:
    return float(quantity[:-2]) * {"Ki": 1 / 1024, "Mi": 1, "Gi": 1024}[quantity[-2:]]


def cores(quantity: str) -> float:
    return float(quantity[:-1]) / 1000 if quantity.endswith("m") else float(quantity)


@pytest.fixture(scope="module")
def image():
    """The image, built from the binary under test, and removed afterwards."""
    require_root()
    binary = daemon_binary()
    for tool in ("podman", "runc"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/install-deps.sh image)")
    needed = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
    if re.search(r"\[lib(asan|tsan|ubsan)\.so", needed):
        pytest.skip("a sanitized build wants a writable, traceable environment of its own")
    built = subprocess.run(["bash", str(PKG / "build-image.sh")], capture_output=True, text=True, timeout=600,
                           env={**os.environ, "CONN_TALLY_BIN": binary, "IMAGE": IMAGE})
    assert built.returncode == 0, built.stderr
    assert built.stdout.strip().splitlines()[-1] == IMAGE
    try:
        yield IMAGE
    finally:
        podman("rmi", "--force", IMAGE, check=False)


@pytest.fixture
def manifest():
    yaml = pytest.importorskip("yaml")
    configmap, daemonset = yaml.safe_load_all((PKG / "kubernetes/daemonset.yaml").read_text())
    return configmap, daemonset["spec"]["template"]["spec"]


def test_image_holds_the_daemon_its_libraries_and_configuration(image, manifest):
    _, pod = manifest
    (info,) = json.loads(podman("image", "inspect", image).stdout)
    assert 0 < info["Size"] <= MAX_IMAGE_BYTES, info["Size"]
    config = info["Config"]
    assert config["User"] == "65534:65534" and config["Entrypoint"] == ["/usr/bin/conn_tally"]
    # Run alone, it takes the DaemonSet's arguments.
    assert config["Cmd"] == pod["containers"][0]["args"]

    root = Path(podman("image", "mount", image).stdout.strip())
    try:
        files = {str(path.relative_to(root)): path.lstat() for path in root.rglob("*") if not path.is_dir()}
        config = (root / "etc/vexa-exporter/conn-tally.yaml").read_bytes()
    finally:
        podman("image", "unmount", image)
    # The binary, its configuration and shared objects: no shell, no package manager.
    others = {name for name in files if not re.search(r"\.so(\.[0-9]+)*$", name)}
    assert others == {"usr/bin/conn_tally", "etc/vexa-exporter/conn-tally.yaml"}, sorted(files)
    assert all(st.st_uid == 0 and not st.st_mode & 0o022 for st in files.values())
    assert config == (PKG / "kubernetes/conn-tally.yaml").read_bytes()


def test_daemonset_container_counts_serves_and_stops(image, manifest, host, tmp_path):
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip(f"{PROMETHEUS} is not installed")
    configmap, pod = manifest
    (container,) = pod["containers"]
    security = container["securityContext"]
    config_dir = tmp_path / "config"  # the ConfigMap's volume
    config_dir.mkdir()
    for name, text in configmap["data"].items():
        (config_dir / name).write_text(text)
    mount = next(m for m in container["volumeMounts"] if m["name"] == "config")
    requests, limits = container["resources"]["requests"], container["resources"]["limits"]

    held = host.open_connections(47003, count=3)
    name = f"{host.name}-conn-tally"
    run = ["run", "--detach", "--name", name, f"--network=ns:/run/netns/{host.name}",
           f"--user={pod['securityContext']['runAsUser']}:{pod['securityContext']['runAsGroup']}",
           f"--volume={config_dir}:{mount['mountPath']}:{'ro' if mount.get('readOnly') else 'rw'}",
           *ulimits(), f"--memory={mebibytes(limits['memory'])}m", f"--cpus={cores(limits['cpu'])}"]
    if security["readOnlyRootFilesystem"]:
        run.append("--read-only")
    if security["capabilities"]["drop"] == ["ALL"]:
        run.append("--cap-drop=ALL")
    if security["allowPrivilegeEscalation"] is False:
        run.append("--security-opt=no-new-privileges")
    # Prometheus starts first: its start overlaps the container's and the checks below.
    prom_config = tmp_path / "prometheus.yml"
    prom_config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                           f"scrape_configs:\n  - job_name: conn_tally\n    static_configs:\n"
                           f"      - targets: ['127.0.0.1:{PORT}']\n")
    prometheus = host.spawn([PROMETHEUS, f"--config.file={prom_config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                             f"--web.listen-address=127.0.0.1:{PROM_PORT}", "--log.level=warn"])
    try:
        podman(*run, image, *container["args"])
        host.wait_port(PORT, timeout=15)

        assert host.request(PORT, "/healthz").status == 200
        landing = host.request(PORT, "/")
        assert landing.status == 200 and "/metrics" in landing.text, landing.text

        def matches_table():
            r = host.request(PORT, "/metrics")
            assert r.status == 200, r.raw
            served = {int(port): int(count) for port, count in
                      re.findall(rf'^{METRIC}{{port="(\d+)",tcp_version="4"}} (\d+)$', r.text, re.M)}
            table = inbound_by_port(host.tcp_table())
            # This request's own server end; earlier requests' ends are no longer established.
            if served.pop(PORT, 0) < 1:
                return None
            table.pop(PORT, None)
            return served if served == dict(table) else None
        # Every port the namespace's listeners accepted connections on; with the
        # DaemonSet's --tcp.inbound-only the held connections' client ends are left out.
        seen = wait_until(matches_table, timeout=10, what="the served counts to match the table")
        assert not {c.client.getsockname()[1] for c in held} & seen.keys(), seen
        assert seen[47003] == 3, seen

        host.wait_port(PROM_PORT, timeout=20, process=prometheus)

        def scraped():
            r = host.request(PROM_PORT, "/api/v1/query?query=" +
                             urllib.parse.quote(f'{METRIC}{{job="conn_tally",port="47003"}}', safe=""))
            result = json.loads(r.body)["data"]["result"] if r.status == 200 else []
            return result[0]["value"][1] if result else None
        assert wait_until(scraped, timeout=20, interval=0.25, what="Prometheus' first scrape") == "3"
        held[0].close()
        wait_until(lambda: scraped() == "2", timeout=10, interval=0.25, what="Prometheus to see one fewer")
        prometheus.stop()
        # Its peak resident memory so far is within what the DaemonSet requests.
        pid = podman("inspect", "--format", "{{.State.Pid}}", name).stdout.strip()
        peak_kib = int(re.search(r"^VmHWM:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)[1])
        assert peak_kib < mebibytes(requests["memory"]) * 1024, peak_kib

        podman("stop", "--time", str(pod["terminationGracePeriodSeconds"]), name, timeout=30)
        assert podman("inspect", "--format", "{{.State.ExitCode}}", name).stdout.strip() == "0"
        # Every record on the container's standard output, whole lines, the last ones too.
        logs = podman("logs", name)
        for text in ("Server is running on 0.0.0.0:9669", "Server gracefully stopped",
                     "Exit exporter server completed"):
            assert re.search(rf"^\[INFO\] \S+  \[\S+\]:  {text}$", logs.stdout, re.M), logs.stdout
        assert "Failed to write to log" not in logs.stdout + logs.stderr, logs
    finally:
        podman("rm", "--force", "--time", "0", name, check=False)
