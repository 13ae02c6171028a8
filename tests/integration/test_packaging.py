"""What an administrator installs: the systemd unit, the Debian package, the
Prometheus configuration and alerting rules, and the Kubernetes DaemonSet (all in
packaging/).

The unit cannot run here (no systemd as PID 1), so its sandbox is checked
offline with systemd-analyze and re-enacted: the daemon runs with the unit's
arguments and the packaged configuration, as an unprivileged user, with a
read-only root, a /proc that hides other processes and only the log directory
writable, under strace; every system call and socket family it uses must be one
the unit allows.

test_debian_package installs the package on this machine with apt and purges it
again (see there for what it refuses to touch)."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from harness import CONFIG_PATH, established_by_port, require_root, wait_until

TOP = Path(__file__).resolve().parents[2]
PKG = TOP / "packaging"
UNIT = PKG / "conn-tally.service"
SOCKET_UNIT = PKG / "conn-tally.socket"
DEFAULT_FILE = PKG / "debian/conn-tally.default"
PROM_DIR = PKG / "prometheus"
METRIC = "netstat_tcp_longterm_connections_total"
# An unprivileged user with no entry in /etc/passwd, like the unit's dynamic user.
SERVICE_UID = 61871


def need(name: str) -> str:
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/bin:/sbin:/bin")
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def run(argv, timeout=60, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


def unit_settings(text: str) -> dict[str, list[str]]:
    """Key -> values of every `Key=value` line of a unit file (all sections)."""
    settings: dict[str, list[str]] = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def exec_start_argv(settings: dict[str, list[str]], binary: str, args: str) -> list[str]:
    """The unit's ExecStart= as systemd runs it with ARGS=`args` from the environment
    file: words split as systemd quotes them, a word "$ARGS" split into words the same
    way, "$$" a literal "$"; the daemon's path replaced by `binary`."""
    (line,) = settings["ExecStart"]
    argv = []
    for word in shlex.split(line):
        if word == "$ARGS":
            argv += shlex.split(args)
            continue
        assert "$" not in word.replace("$$", ""), f"a variable systemd would expand: {word}"
        argv.append(word.replace("$$", "$").replace("/usr/bin/conn_tally", binary))
    return argv


def default_args() -> str:
    """ARGS as the packaged /etc/default/conn-tally sets it."""
    values = [line.partition("=")[2] for line in DEFAULT_FILE.read_text().splitlines()
              if line.startswith("ARGS=")]
    assert len(values) == 1, values
    return shlex.split(values[0])[0] if values[0] else ""


def yaml_log_path(config_text: str) -> str:
    match = re.search(r"^\s+log_path:\s*(\S+)", config_text, re.M)
    assert match, config_text
    return match[1]


# -- the systemd unit ------------------------------------------------------------

def test_unit_verifies_and_its_sandbox_fits_the_packaged_configuration(conn_tally, tmp_path):
    analyze = need("systemd-analyze")
    text = UNIT.read_text()
    settings = unit_settings(text)
    # The daemon, with the arguments of /etc/default/conn-tally last, and
    # --web.systemd-socket only when systemd passes sockets (LISTEN_FDS).
    assert settings["EnvironmentFile"] == ["-/etc/default/conn-tally"]
    exec_start = exec_start_argv(settings, "/usr/bin/conn_tally", "--a --b")
    assert exec_start[:3] == ["/bin/sh", "-c", 'exec /usr/bin/conn_tally ${LISTEN_FDS:+--web.systemd-socket} "$@"']
    assert exec_start[-2:] == ["--a", "--b"]
    assert unit_settings(SOCKET_UNIT.read_text())["ListenStream"] == ["9669"]

    # verify checks the units' programs: the daemon's path points at the binary under
    # test. The manual page is checked after installation (test_debian_package).
    for unit in (UNIT, SOCKET_UNIT):
        (tmp_path / unit.name).write_text(unit.read_text().replace("/usr/bin/conn_tally", conn_tally))
    copy = tmp_path / UNIT.name
    verified = run([analyze, "verify", "--man=no", str(copy), str(tmp_path / SOCKET_UNIT.name)], cwd=tmp_path)
    assert verified.returncode == 0 and not verified.stdout + verified.stderr, verified

    security = run([analyze, "security", "--offline=true", "--json=short", str(copy)], cwd=tmp_path)
    assert security.returncode == 0, security.stderr
    failed = sorted(c["name"] for c in json.loads(security.stdout)
                    if c.get("set") is False and c.get("exposure"))
    # Left open on purpose: it needs the host's network and its /proc/net, serves
    # TCP to anyone, and (like any service) runs in the host's root directory.
    assert set(failed) <= {"PrivateNetwork=", "RestrictAddressFamilies=~AF_(INET|INET6)", "ProcSubset=",
                           "IPAddressDeny=", "RootDirectory=/RootImage=", "UMask=", "DeviceAllow="}, failed
    # The rating packaging/README.md gives is the unit's alone (the copy has no drop-in beside it).
    rated = run([analyze, "security", "--offline=true", str(copy)], cwd=tmp_path)
    overall = re.search(r"Overall exposure level for conn-tally\.service: (\d+\.\d+)", rated.stdout)
    assert overall, rated.stdout + rated.stderr
    documented = re.search(r"The unit alone rates (\d+\.\d+)", (PKG / "README.md").read_text())
    assert documented and documented[1] == overall[1], (documented and documented[1], overall[1])

    # The daemon must still see /proc/net and write where the configuration logs.
    assert "ProcSubset" not in settings and settings["ProtectProc"] == ["invisible"]
    log_path = yaml_log_path((PKG / "conn-tally.yaml").read_text())
    assert os.path.dirname(log_path) == "/var/log/" + settings["LogsDirectory"][0]
    assert settings["ProtectSystem"] == ["strict"] and settings["DynamicUser"] == ["yes"]
    assert settings["Restart"] == ["on-failure"]


def exec_start_args(text: str) -> list[str]:
    """The program and arguments of the ExecStart= in force in a unit or drop-in text
    (the last one after the last empty `ExecStart=`)."""
    lines = unit_settings(text).get("ExecStart", [])
    return shlex.split(lines[-1]) if lines and lines[-1] else []


def options_dropped(unit_text: str, dropin_text: str) -> list[str]:
    """The words of the unit's ExecStart= that a drop-in's replacement ExecStart= leaves
    out (none when the drop-in keeps the unit's command line, or replaces none)."""
    unit, dropin = exec_start_args(unit_text), exec_start_args(dropin_text)
    if not dropin:
        return []
    return [word for word in unit if word not in dropin]


def test_every_packaged_command_line_keeps_the_packaged_options():
    """The exporter's own metrics and dual-stack counting are on wherever conn_tally is
    packaged; a drop-in that replaces ExecStart= keeps every option of the unit's."""
    yaml = pytest.importorskip("yaml")
    unit_text = UNIT.read_text()
    unit_args = exec_start_args(unit_text)[1:]
    cmd = json.loads(re.search(r"^CMD (\[.*\])$", (PKG / "Containerfile").read_text(), re.M)[1])
    _, daemonset = list(yaml.safe_load_all((PKG / "kubernetes/daemonset.yaml").read_text()))
    (container,) = daemonset["spec"]["template"]["spec"]["containers"]
    for where, args in (("unit", unit_args), ("Containerfile", cmd), ("DaemonSet", container["args"])):
        assert {"--web.exporter-metrics", "--tcp.scrape-tcp6"} <= set(args), (where, args)
    assert cmd == container["args"]

    dropins = sorted((PKG / "conn-tally.service.d").glob("*.conf"))
    assert dropins
    for dropin in dropins:
        assert options_dropped(unit_text, dropin.read_text()) == [], dropin.name
    assert "--tcp.all-netns" in exec_start_args((PKG / "conn-tally.service.d/all-netns.conf").read_text())
    assert "--tcp.listeners" in exec_start_args((PKG / "conn-tally.service.d/listeners.conf").read_text())
    # The check itself: a drop-in as the last release shipped it loses the self metrics.
    old = "[Service]\nExecStart=\nExecStart=/usr/bin/conn_tally --web.listen-address= --web.telemetry-path= --tcp.all-netns\n"
    assert "--web.exporter-metrics" in options_dropped(unit_text, old)
    assert options_dropped(unit_text, "[Service]\nProtectProc=default\n") == []


def _syscall_groups(analyze: str) -> dict[str, list[str]]:
    """systemd's syscall groups: name -> members (syscalls and nested @groups)."""
    groups: dict[str, list[str]] = {}
    current = None
    for line in run([analyze, "syscall-filter"]).stdout.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
        elif not line.strip():
            current = None
    return groups


def _expand(groups, names) -> set[str]:
    out: set[str] = set()
    for name in names:
        out |= _expand(groups, groups[name]) if name.startswith("@") else {name}
    return out


def unit_allowed_syscalls(analyze: str, settings) -> set[str]:
    groups = _syscall_groups(analyze)
    allowed: set[str] = set()
    for value in settings["SystemCallFilter"]:
        if value.startswith("~"):
            allowed -= _expand(groups, value[1:].split())
        else:
            allowed |= _expand(groups, value.split())
    return allowed


def traced_syscalls(trace: str) -> tuple[set[str], set[str]]:
    """Names of the system calls in an `strace -f` log, and the families passed to socket()."""
    calls, families = set(), set()
    for line in trace.splitlines():
        match = re.match(r"\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)", line)
        if match:
            calls.add(match[1])
        families |= set(re.findall(r"\bsocket\((AF_[A-Z0-9]+)", line))
    return calls, families


def test_daemon_in_the_units_sandbox(host, conn_tally):
    """The unit's command line, the packaged configuration and an unprivileged user
    with only the log directory writable, traced: it serves, logs, stops cleanly,
    and stays within the unit's system call filter and address families."""
    require_root()
    strace, analyze = need("strace"), need("systemd-analyze")
    needed = run(["readelf", "-d", conn_tally]).stdout
    if re.search(r"\[lib(asan|tsan|ubsan)\.so", needed):
        pytest.skip("a sanitized build makes system calls of its own; the filter is for release builds")
    settings = unit_settings(UNIT.read_text())
    config = (PKG / "conn-tally.yaml").read_text()
    log_path = yaml_log_path(config)

    fs = host.private_fs()
    fs.write(CONFIG_PATH, config)
    for directory in (os.path.dirname(log_path), "/var/log/trace"):
        fs.mkdir(directory, 0o750)  # as LogsDirectory= makes it
        os.chown(fs.path(directory), SERVICE_UID, SERVICE_UID)
    # ProtectProc=invisible is a /proc of its own with hidepid=invisible, and
    # ProtectSystem=strict a read-only root (the log directory lies on its own mount).
    for argv in (["mount", "-t", "proc", "-o", "hidepid=invisible", "proc", "/proc"],
                 ["mount", "-o", "remount,bind,ro", "/"]):
        done = fs.run(argv)
        assert done.returncode == 0, (argv, done.stderr)
    host.open_connections(47001, count=3)
    binary = host.reachable_copy(conn_tally)
    # The unit's command line as it stands, its shell included.
    tracer = fs.spawn([strace, "-f", "-qq", "-o", "/var/log/trace/log", "--",
                       *exec_start_argv(settings, binary, default_args())],
                      uid=SERVICE_UID, gid=SERVICE_UID)
    host.wait_port(9669, timeout=15, process=tracer)

    r = host.request(9669, "/metrics")
    assert r.status == 200 and f'{METRIC}{{port="47001",tcp_version="4"}} 3' in r.text, r.text
    assert host.request(9669, "/healthz").status == 200
    # Two monitor ticks after the switch to the file.
    wait_until(lambda: fs.read_text(log_path).count("当前跟踪的连接数") >= 2 if fs.exists(log_path) else False,
               timeout=10, what="two monitor ticks in the log")

    daemon_pid = int(Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text().split()[0])
    os.kill(daemon_pid, signal.SIGTERM)
    assert tracer.wait(10) == 0, tracer.describe()
    log = fs.read_text(log_path)
    assert "Server gracefully stopped" in log and "Exit exporter server completed" in log, log
    assert os.stat(fs.path(log_path)).st_uid == SERVICE_UID

    calls, families = traced_syscalls(fs.read_text("/var/log/trace/log"))
    assert {"openat", "read", "accept", "bind"} <= calls, calls  # the trace is real
    assert calls - unit_allowed_syscalls(analyze, settings) == set()
    assert families and families <= set(settings["RestrictAddressFamilies"][0].split()), families


def test_unit_command_passes_args_and_serves_the_socket_it_is_given(host, conn_tally):
    """The unit's command line with ARGS from /etc/default/conn-tally: the options come
    last (and one the unit already gives is refused, as on any command line); started
    alone the daemon binds the configured address, started with a socket (by systemd's
    own activation helper, standing in for conn-tally.socket) it serves that socket."""
    require_root()
    activate = need("systemd-socket-activate")
    settings = unit_settings(UNIT.read_text())
    config = (PKG / "conn-tally.yaml").read_text()
    fs = host.private_fs()
    fs.write(CONFIG_PATH, config)
    fs.mkdir(os.path.dirname(yaml_log_path(config)), 0o750)
    host.open_connections(47003, count=2)
    host.open_connections(47004, count=1)
    argv = exec_start_argv(settings, conn_tally, "--tcp.port=47003")

    def serves_port_47003_only(port: int, addr: str) -> None:
        r = host.request(port, "/metrics", addr=addr)
        assert r.status == 200 and f'{METRIC}{{port="47003",tcp_version="4"}} 2' in r.text, r.text
        assert 'port="47004"' not in r.text, r.text

    repeated = fs.spawn(exec_start_argv(settings, conn_tally, "--web.exporter-metrics"))
    assert repeated.wait(5) == 1
    assert repeated.stderr.endswith("error: flag 'web.exporter-metrics' cannot be repeated, try --help\n")

    alone = fs.spawn(argv)
    host.wait_port(9669, timeout=10, process=alone)
    assert alone.stdout == "Listening and serving conn_tally on [http://0.0.0.0:9669]\n"
    serves_port_47003_only(9669, "127.0.0.1")
    assert alone.stop() == 0

    # The helper listens, and starts the unit's command at the first connection.
    activated = fs.spawn([activate, "-l", "127.0.0.2:9700", "--", *argv])
    activated.wait_output("Listening on 127.0.0.2:9700 as 3.", stream="stderr", timeout=10)
    serves_port_47003_only(9700, "127.0.0.2")
    assert activated.stdout == "Listening and serving conn_tally on [http://127.0.0.2:9700]\n"
    assert not host.port_open(9669)
    assert activated.stop() == 0


# -- the Debian package ------------------------------------------------------------

PACKAGE = "conn-tally"
# What installing touches outside the package's own files; each must be absent
# before (else the test skips) and after the purge.
MACHINE_STATE = ("/etc/vexa-exporter", "/var/log/conn-tally",
                 "/etc/systemd/system/multi-user.target.wants/conn-tally.service",
                 "/var/lib/systemd/deb-systemd-helper-enabled/conn-tally.service.dsh-also",
                 "/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/conn-tally.service",
                 "/etc/default/conn-tally",
                 "/etc/systemd/system/sockets.target.wants/conn-tally.socket",
                 "/var/lib/systemd/deb-systemd-helper-enabled/conn-tally.socket.dsh-also")
EXPECTED_FILES = {  # path in the package -> mode
    "./usr/bin/conn_tally": 0o755,
    "./lib/systemd/system/conn-tally.service": 0o644,
    "./lib/systemd/system/conn-tally.socket": 0o644,
    "./etc/default/conn-tally": 0o644,
    "./etc/vexa-exporter/conn-tally.yaml": 0o644,
    "./usr/share/man/man1/conn_tally.1.gz": 0o644,
    "./usr/share/bash-completion/completions/conn_tally": 0o644,
    "./usr/share/zsh/vendor-completions/_conn_tally": 0o644,
    "./usr/share/doc/conn-tally/copyright": 0o644,
    "./usr/share/doc/conn-tally/changelog.gz": 0o644,
    "./usr/share/doc/conn-tally/README.md": 0o644,
    "./usr/share/doc/conn-tally/examples/all-netns.conf": 0o644,
    "./usr/share/doc/conn-tally/examples/listeners.conf": 0o644,
}


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """The package, built from the binary under test (no compilation)."""
    binary = os.environ.get("CONN_TALLY_BIN", "")
    if not binary or not os.access(binary, os.X_OK):
        pytest.skip("CONN_TALLY_BIN is not set to an executable")
    for tool in ("dpkg-deb", "fakeroot"):
        need(tool)
    out = tmp_path_factory.mktemp("deb")
    built = run(["bash", str(PKG / "build-deb.sh"), os.path.dirname(os.path.abspath(binary)), str(out)],
                timeout=120, env={**os.environ, "CONN_TALLY_BIN": os.path.abspath(binary)})
    assert built.returncode == 0, built.stderr
    path = Path(built.stdout.strip().splitlines()[-1])
    assert path.parent == out and path.is_file(), built.stdout
    return path


def check_documented_sizes(deb: Path, installed_kib: int) -> None:
    """The package, its Installed-Size and the stripped binary lie in the ranges
    packaging/README.md gives, for the RelWithDebInfo builds those ranges are for."""
    binary = os.path.abspath(os.environ["CONN_TALLY_BIN"])
    cache = Path(os.path.dirname(binary)) / "CMakeCache.txt"
    build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(\w*)$", cache.read_text(), re.M) if cache.exists() else None
    if not build_type or build_type[1] != "RelWithDebInfo":
        return
    text = (PKG / "README.md").read_text()
    ranges = re.search(r"the package\s+([\d,]+) to ([\d,]+) bytes, Installed-Size ([\d,]+) to ([\d,]+) KiB, the "
                       r"stripped binary ([\d,]+) to ([\d,]+) bytes", text)
    assert ranges, "packaging/README.md gives no size ranges"
    low_deb, high_deb, low_kib, high_kib, low_bin, high_bin = (int(v.replace(",", "")) for v in ranges.groups())
    stripped = len(subprocess.run(f"dpkg-deb --fsys-tarfile {deb} | tar -xO ./usr/bin/conn_tally", shell=True,
                                  capture_output=True, check=True).stdout)
    measured = f"package {deb.stat().st_size:,} B, Installed-Size {installed_kib:,} KiB, binary {stripped:,} B"
    assert low_deb <= deb.stat().st_size <= high_deb, measured
    assert low_kib <= installed_kib <= high_kib, measured
    assert low_bin <= stripped <= high_bin, measured


def test_package_contents(deb):
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout
    files = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("-"):
            files[name] = sum(1 << (8 - i) for i, c in enumerate(mode[1:]) if c != "-")
    assert files == EXPECTED_FILES

    info = run(["dpkg-deb", "-I", str(deb)]).stdout
    fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
    assert fields["Package"] == PACKAGE and fields["Architecture"] == run(
        ["dpkg", "--print-architecture"]).stdout.strip()
    version = re.search(r"project\(conn_tally VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text())[1]
    assert fields["Version"] == version and deb.name == f"{PACKAGE}_{version}_{fields['Architecture']}.deb"
    depends = fields["Depends"]
    for library in ("libc6", "libstdc++6", "libyaml-0-2", "libprotobuf32", "libisal2", "libfmt9"):
        assert re.search(rf"(^|, ){re.escape(library)}\b", depends), depends
    assert int(fields["Installed-Size"]) > 0
    check_documented_sizes(deb, int(fields["Installed-Size"]))
    assert fields["Maintainer"] == "conn_tally developers <conn-tally@example.org>"  # the project, by default

    unpacked = Path(run(["mktemp", "-d"]).stdout.strip())
    try:
        subprocess.run(["dpkg-deb", "-e", str(deb), str(unpacked / "DEBIAN")], check=True)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
        control = unpacked / "DEBIAN"
        assert (control / "conffiles").read_text().split() == ["/etc/vexa-exporter/conn-tally.yaml",
                                                              "/etc/default/conn-tally"]
        for script in ("postinst", "prerm", "postrm"):
            assert os.stat(control / script).st_mode & 0o777 == 0o755
            assert run(["sh", "-n", str(control / script)]).returncode == 0
        # The maintainer scripts start nothing unless systemd runs.
        assert "[ -d /run/systemd/system ]" in (control / "postinst").read_text()
        binary = unpacked / "usr/bin/conn_tally"
        sections = run(["readelf", "-S", "-W", str(binary)]).stdout
        assert ".debug_info" not in sections and ".symtab" not in sections  # stripped
        assert (unpacked / "etc/vexa-exporter/conn-tally.yaml").read_bytes() == \
            (PKG / "conn-tally.yaml").read_bytes()
        assert (unpacked / "lib/systemd/system/conn-tally.service").read_bytes() == UNIT.read_bytes()
        assert (unpacked / "lib/systemd/system/conn-tally.socket").read_bytes() == SOCKET_UNIT.read_bytes()
        assert (unpacked / "etc/default/conn-tally").read_bytes() == DEFAULT_FILE.read_bytes()
        for line in (control / "md5sums").read_text().splitlines():
            digest, name = line.split(None, 1)
            assert run(["md5sum", str(unpacked / name)]).stdout.split()[0] == digest, name

        # The manual page as the binary generates it, its NAME line a summary for whatis.
        page = unpacked / "usr/share/man/man1/conn_tally.1.gz"
        binary = os.path.abspath(os.environ["CONN_TALLY_BIN"])
        generated = run(["bash", "-c", 'exec -a conn_tally "$0" --help-man', binary])
        assert run(["zcat", str(page)]).stdout == generated.stdout
        whatis = run(["lexgrog", str(page)])
        assert whatis.stdout.strip().endswith(
            '"conn_tally - count established TCP connections per local port for Prometheus"'), whatis

        # Licence: the Apache License 2.0, stated in the machine-readable copyright format.
        copyright_text = (unpacked / "usr/share/doc/conn-tally/copyright").read_text()
        paragraphs = [dict(re.findall(r"^([A-Za-z-]+): *(.*)$", p, re.M)) for p in copyright_text.split("\n\n")]
        assert paragraphs[0]["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
        assert [(p.get("Files"), p["License"]) for p in paragraphs[1:]] == [("*", "Apache-2.0"), (None, "Apache-2.0")]
        assert "/usr/share/common-licenses/Apache-2.0" in copyright_text
        assert (TOP / "LICENSE").read_bytes() == Path("/usr/share/common-licenses/Apache-2.0").read_bytes()

        # zsh finds the completion function in the directory it is installed to and runs it.
        assert zsh_completes(unpacked / "usr/share/zsh/vendor-completions", unpacked / "usr/bin")
    finally:
        shutil.rmtree(unpacked)


def linked_packages(binary: Path) -> set[str]:
    """The Debian packages holding the shared libraries the binary names (DT_NEEDED), as
    the loader finds them on this machine."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(["readelf", "-d", str(binary)]).stdout)
    found = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", str(binary)]).stdout, re.M))
    packages = set()
    for soname in needed:
        assert soname in found, f"{soname} is not found by the loader"
        path = found[soname]
        # dpkg knows a library by the path its package installs, /lib or /usr/lib.
        candidates = [path, os.path.realpath(path)]
        candidates += [c.removeprefix("/usr") for c in candidates] + ["/usr" + c for c in candidates]
        for candidate in candidates:
            owner = run(["dpkg-query", "-S", candidate])
            if owner.returncode == 0:
                packages.add(owner.stdout.split(":")[0])
                break
        else:
            pytest.fail(f"no package holds {soname} ({path})")
    return packages


def depends_names(depends: str) -> set[str]:
    return {re.match(r"\s*([^\s(|]+)", item)[1] for item in depends.split(",")}


def test_depends_are_the_linked_libraries(deb, tmp_path):
    """Depends names exactly the packages of the libraries the packaged binary links, both
    as dpkg-shlibdeps computes it and from the fixed list used without dpkg-shlibdeps."""
    need("dpkg-shlibdeps")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "root")], check=True)
    linked = linked_packages(tmp_path / "root/usr/bin/conn_tally")
    assert {"libc6", "libssl3", "libcrypt1"} <= linked, linked

    def depends(path: Path) -> str:
        return re.search(r"^ Depends: (.*)$", run(["dpkg-deb", "-I", str(path)]).stdout, re.M)[1]

    assert depends_names(depends(deb)) == linked, depends(deb)
    # Without dpkg-shlibdeps (one that answers nothing stands in for it).
    stub = tmp_path / "bin"
    stub.mkdir()
    (stub / "dpkg-shlibdeps").write_text("#!/bin/sh\nexit 0\n")
    (stub / "dpkg-shlibdeps").chmod(0o755)
    binary = os.path.abspath(os.environ["CONN_TALLY_BIN"])
    built = run(["bash", str(PKG / "build-deb.sh"), os.path.dirname(binary), str(tmp_path / "fallback")],
                timeout=120, env={**os.environ, "CONN_TALLY_BIN": binary,
                                  "PATH": f"{stub}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
    assert built.returncode == 0, built.stderr
    fallback = Path(built.stdout.strip().splitlines()[-1])
    assert depends_names(depends(fallback)) == linked, depends(fallback)


def zsh_completes(function_dir=None, bin_dir=None) -> bool:
    """Whether a real zsh's compinit binds conn_tally to _conn_tally (found in function_dir,
    else in zsh's own $fpath) and the function offers the options not yet typed."""
    zsh = need("zsh")
    script = (('fpath=("$FUNCTIONS" $fpath)\n' if function_dir else "")
              + "autoload -Uz compinit && compinit -u -D || exit 3\n"
              + 'print -r -- "bound to $_comps[conn_tally]"\n'
              + 'compadd() { print -r -- "${@[2,-1]}" }\n'
              + "words=(conn_tally --listen=1 --c); CURRENT=3; _conn_tally\n")
    path = f"{bin_dir}:/usr/bin:/bin" if bin_dir else "/usr/bin:/bin"
    env = {"PATH": path, "HOME": "/nonexistent", "FUNCTIONS": str(function_dir or "")}
    done = run([zsh, "-f", "-c", script], timeout=30, env=env)
    assert done.returncode == 0 and not done.stderr, done
    lines = done.stdout.splitlines()
    assert lines[0] == "bound to _conn_tally", done.stdout
    offered = lines[1].split()
    assert "--config" in offered and "--help" in offered and "--listen" not in offered, done.stdout
    return True


def test_lintian(deb):
    lintian = need("lintian")
    checked = run([lintian, "--fail-on", "error", str(deb)], timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_debian_package(deb):
    """Installs the package on this machine with apt, uses it, and purges it.

    This writes to the real system: /usr/bin/conn_tally, /etc/vexa-exporter/
    conn-tally.yaml, the unit, the manual page, the completions and systemd's
    enable state. The purge in `finally` removes all of it again, and the test
    checks that nothing is left. It refuses to run (skips) when the package is
    already installed or when /etc/vexa-exporter or any other path in
    MACHINE_STATE exists, so an administrator's files are never overwritten or
    deleted. Most of its time goes to dpkg and the man-db trigger."""
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    apt = need("apt-get")
    need("dpkg")
    if run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.strip().endswith(" installed"):
        pytest.skip(f"{PACKAGE} is installed on this machine; not touching it")
    present = [p for p in MACHINE_STATE + ("/usr/bin/conn_tally",) if os.path.lexists(p)]
    if present:
        pytest.skip(f"{present} already exist; not touching them")

    apt_env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    lock = ["-o", "DPkg::Lock::Timeout=120"]
    try:
        installed = run([apt, "install", "-y", "--no-install-recommends", *lock, str(deb.resolve())],
                        timeout=300, env=apt_env)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        assert run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout == "install ok installed"

        helped = run(["/usr/bin/conn_tally", "--help"], timeout=10)
        assert helped.returncode == 0 and "usage: conn_tally [<flags>]" in helped.stderr, helped
        page = run(["man", "-P", "cat", "-l", "/usr/share/man/man1/conn_tally.1.gz"], timeout=30,
                   env={**os.environ, "MANWIDTH": "100", "LANG": "C.UTF-8"})
        assert page.returncode == 0, page.stderr
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"):
            assert re.search(rf"^{heading}$", page.stdout, re.M), page.stdout
        assert "--web.listen-address" in page.stdout and "--config" in page.stdout
        completed = run(["bash", "-c", "source /usr/share/bash-completion/completions/conn_tally && "
                         "complete -p conn_tally"], timeout=10)
        assert completed.returncode == 0 and completed.stdout.strip().endswith(" conn_tally"), completed
        assert zsh_completes()
        # The installed units pass the full check, the manual page included.
        verified = run(["systemd-analyze", "verify", "/lib/systemd/system/conn-tally.service",
                        "/lib/systemd/system/conn-tally.socket"])
        assert verified.returncode == 0 and not verified.stdout + verified.stderr, verified
        # The service enabled, as Debian services are (started only where systemd runs);
        # the socket left to the administrator.
        assert os.path.islink("/etc/systemd/system/multi-user.target.wants/conn-tally.service")
        assert not os.path.lexists("/etc/systemd/system/sockets.target.wants/conn-tally.socket")

        # The arguments file is a conffile: a local edit survives the package's
        # installation over it (as on an upgrade); the purge removes it.
        assert Path("/etc/default/conn-tally").read_bytes() == DEFAULT_FILE.read_bytes()
        conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE]).stdout
        assert re.search(r"^ /etc/default/conn-tally [0-9a-f]{32}$", conffiles, re.M), conffiles
        edited = DEFAULT_FILE.read_text() + 'ARGS="--tcp.inbound-only"\n'
        Path("/etc/default/conn-tally").write_text(edited)
        again = run([apt, "install", "-y", "--reinstall", "--no-install-recommends", *lock,
                     "-o", "Dpkg::Options::=--force-confold", str(deb.resolve())], timeout=300, env=apt_env)
        assert again.returncode == 0, again.stdout + again.stderr
        assert Path("/etc/default/conn-tally").read_text() == edited
    finally:
        purged = run([apt, "purge", "-y", *lock, PACKAGE], timeout=300, env=apt_env)
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.strip() in ("", "unknown ok not-installed")
    left = [p for p in MACHINE_STATE + ("/usr/bin/conn_tally", "/lib/systemd/system/conn-tally.service")
            if os.path.lexists(p)]
    assert not left, left


# -- Prometheus --------------------------------------------------------------------

def test_prometheus_configuration_and_rules():
    promtool = need("promtool")
    checked = run([promtool, "check", "config", "prometheus.yml"], cwd=PROM_DIR)
    assert checked.returncode == 0 and "SUCCESS: 1 rule files found" in checked.stdout, checked
    rules = run([promtool, "check", "rules", "conn-tally.rules.yml"], cwd=PROM_DIR)
    assert rules.returncode == 0 and "SUCCESS: 13 rules found" in rules.stdout, rules
    # One CA file name in the configuration and in the README's recipe.
    ca_files = set(re.findall(r"ca_file: (\S+)", (PROM_DIR / "prometheus.yml").read_text()))
    ca_files |= set(re.findall(r"\bca_file: (\S+)", (TOP / "README.md").read_text()))
    assert len(ca_files) == 1, ca_files
    tested = run([promtool, "test", "rules", "rules_test.yml"], cwd=PROM_DIR)
    assert tested.returncode == 0 and "SUCCESS" in tested.stdout, tested.stdout + tested.stderr

    k8s = run([promtool, "check", "config", "prometheus-kubernetes.yml"], cwd=PROM_DIR)
    if "field kubernetes_sd_configs not found" in k8s.stdout + k8s.stderr:
        pytest.skip("this promtool is built without Kubernetes service discovery")
    assert k8s.returncode == 0, k8s


# -- Kubernetes ----------------------------------------------------------------------

def _mebibytes(quantity: str) -> float:
    units = {"Ki": 1 / 1024, "Mi": 1, "Gi": 1024}
    return float(quantity[:-2]) * units[quantity[-2:]]


def test_daemonset_and_its_configuration(host, conn_tally):
    """The DaemonSet's settings, and its configuration and arguments run for real:
    as user 65534, logging to standard output, on the host's (here: the test
    namespace's) connections. tests/integration/test_container.py runs them in the
    image with podman."""
    yaml = pytest.importorskip("yaml")
    configmap, daemonset = list(yaml.safe_load_all((PKG / "kubernetes/daemonset.yaml").read_text()))
    config = configmap["data"]["conn-tally.yaml"]
    assert config == (PKG / "kubernetes/conn-tally.yaml").read_text()

    pod = daemonset["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    # The image `make image` builds (conn-tally:<project version>), pushed to a registry.
    version = re.search(r"project\(conn_tally VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text())[1]
    repository, _, tag = container["image"].rpartition(":")
    assert repository.rsplit("/", 1)[-1] == "conn-tally" and tag == version, container["image"]
    assert pod["hostNetwork"] is True and pod["securityContext"]["runAsNonRoot"] is True
    security = container["securityContext"]
    assert security["readOnlyRootFilesystem"] is True and security["allowPrivilegeEscalation"] is False
    assert security["capabilities"]["drop"] == ["ALL"]
    resources = container["resources"]
    # Resident memory measured: about 7 MiB idle, 67 MiB after scrapes of 50,000 connections.
    assert 7 < _mebibytes(resources["requests"]["memory"]) <= _mebibytes(resources["limits"]["memory"])
    assert _mebibytes(resources["limits"]["memory"]) >= 96
    # Records go to the container's standard output: the one volume is the configuration.
    assert yaml_log_path(config) == "/dev/stdout"
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    volumes = {v["name"]: v for v in pod["volumes"]}
    assert mounts == {"config": os.path.dirname(CONFIG_PATH)} and volumes.keys() == {"config"}
    assert volumes["config"]["configMap"]["name"] == configmap["metadata"]["name"]
    port = container["ports"][0]
    assert port["containerPort"] == port["hostPort"] == 9669
    assert container["livenessProbe"]["httpGet"]["path"] == "/healthz"

    require_root()
    fs = host.private_fs()
    user = pod["securityContext"]["runAsUser"]
    host.open_connections(47002, count=2)
    d = fs.start_daemon(container["args"], config=config, uid=user, gid=pod["securityContext"]["runAsGroup"])
    d.wait_port(9669)
    r = host.request(9669, "/metrics")
    assert r.status == 200 and f'{METRIC}{{port="47002",tcp_version="4"}} 2' in r.text, r.text
    assert established_by_port(host.tcp_table())[47002] == 2
    d.wait_output("Server is running on 0.0.0.0:9669")
    assert d.stop() == 0
    assert "Server gracefully stopped" in d.stdout and not fs.exists("/var/log/conn-tally"), d.describe()
