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
import resource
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


def environment_file(text: str) -> dict[str, str]:
    """The variables of a systemd environment file (`KEY="value"` lines, as the packaged
    /etc/default/conn-tally writes them)."""
    env = {}
    for line in text.splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            key, _, value = line.partition("=")
            (env[key.strip()],) = shlex.split(value) or [""]
    return env


def service_environment(settings: dict[str, list[str]], file_text: str = None) -> dict[str, str]:
    """The service's variables: the unit's Environment= lines, then the environment file
    (its variables override them, as systemd reads them); no file when file_text is None."""
    env = {}
    for line in settings.get("Environment", []):
        for word in shlex.split(line):
            key, _, value = word.partition("=")
            env[key] = value
    if file_text is not None:
        env.update(environment_file(file_text))
    return env


def exec_start_argv(settings: dict[str, list[str]], binary: str, env: dict[str, str]) -> list[str]:
    """The ExecStart= in force (the last one) as systemd runs it with the variables `env`:
    words split as systemd quotes them, a word "$NAME" replaced by the variable's value
    split into words the same way (none when unset or empty), "$$" a literal "$"; the
    daemon's path replaced by `binary`."""
    line = settings["ExecStart"][-1]
    argv = []
    for word in shlex.split(line):
        if re.fullmatch(r"\$[A-Z_]+", word):
            argv += shlex.split(env.get(word[1:], ""))
            continue
        assert "$" not in word.replace("$$", ""), f"a variable systemd would expand: {word}"
        argv.append(word.replace("$$", "$").replace("/usr/bin/conn_tally", binary))
    return argv


def packaged_environment(settings=None, args: str = None) -> dict[str, str]:
    """The service's variables with the packaged /etc/default/conn-tally, its ARGS replaced
    by `args` when given."""
    env = service_environment(settings or unit_settings(UNIT.read_text()), DEFAULT_FILE.read_text())
    if args is not None:
        env["ARGS"] = args
    return env


def yaml_log_path(config_text: str) -> str:
    match = re.search(r"^\s+log_path:\s*(\S+)", config_text, re.M)
    assert match, config_text
    return match[1]


# -- the systemd unit ------------------------------------------------------------

def test_unit_verifies_and_its_sandbox_fits_the_packaged_configuration(conn_tally, tmp_path):
    analyze = need("systemd-analyze")
    text = UNIT.read_text()
    settings = unit_settings(text)
    # The daemon with the options of /etc/default/conn-tally and nothing else, and
    # --web.systemd-socket only when systemd passes sockets (LISTEN_FDS).
    assert settings["EnvironmentFile"] == ["-/etc/default/conn-tally"]
    exec_start = exec_start_argv(settings, "/usr/bin/conn_tally", packaged_environment(settings, "--a --b"))
    assert exec_start == ["/bin/sh", "-c", 'exec /usr/bin/conn_tally ${LISTEN_FDS:+--web.systemd-socket} "$@"',
                          "conn_tally", "--a", "--b"]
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


DROPINS = {  # the drop-in examples and the options each adds to the unit's command line
    "all-netns.conf": ["--tcp.all-netns"],
    "ebpf.conf": ["--tcp.source=ebpf"],
    "ebpf-all-netns.conf": ["--tcp.source=ebpf", "--tcp.all-netns"],
    "listeners.conf": ["--tcp.listeners"],
}
PACKAGED_OPTIONS = {"--web.exporter-metrics", "--tcp.scrape-tcp6", "--tcp.inbound-only"}


def merged_settings(*texts: str) -> dict[str, list[str]]:
    """The settings of a unit and its drop-ins, each key's lines in the order systemd reads
    them (the unit's, then each drop-in's)."""
    merged: dict[str, list[str]] = {}
    for text in texts:
        for key, values in unit_settings(text).items():
            merged.setdefault(key, []).extend(values)
    return merged


def service_argv(*texts: str, env: dict[str, str] = None) -> list[str]:
    """The daemon's arguments under a unit and its drop-ins, with the packaged
    /etc/default/conn-tally (or `env`)."""
    settings = merged_settings(*texts)
    argv = exec_start_argv(settings, "/usr/bin/conn_tally", env or packaged_environment(settings))
    assert argv[:4] == ["/bin/sh", "-c", 'exec /usr/bin/conn_tally ${LISTEN_FDS:+--web.systemd-socket} "$@"',
                        "conn_tally"], argv
    return argv[4:]


def test_every_packaged_command_line_has_the_packaged_options():
    """The exporter's own metrics, dual-stack counting and one series per service port
    wherever conn_tally is packaged; each drop-in example runs the unit's command line
    (its variables included) with its own options added, and nothing else."""
    yaml = pytest.importorskip("yaml")
    unit_text = UNIT.read_text()
    unit_args = service_argv(unit_text)
    cmd = json.loads(re.search(r"^CMD (\[.*\])$", (PKG / "Containerfile").read_text(), re.M)[1])
    _, daemonset = list(yaml.safe_load_all((PKG / "kubernetes/daemonset.yaml").read_text()))
    (container,) = daemonset["spec"]["template"]["spec"]["containers"]
    for where, args in (("unit", unit_args), ("Containerfile", cmd), ("DaemonSet", container["args"])):
        assert PACKAGED_OPTIONS <= set(args), (where, args)
    assert cmd == container["args"] == unit_args

    assert sorted(p.name for p in (PKG / "conn-tally.service.d").glob("*.conf")) == sorted(DROPINS)
    for name, added in DROPINS.items():
        dropin = (PKG / "conn-tally.service.d" / name).read_text()
        assert service_argv(unit_text, dropin) == unit_args + added, name
    # The check itself: a drop-in as the first release shipped it loses ARGS.
    old = "[Service]\nExecStart=\nExecStart=/bin/sh -c 'exec /usr/bin/conn_tally $${LISTEN_FDS:+--web.systemd-socket} " \
          "\"$$@\"' conn_tally --web.listen-address= --web.telemetry-path= --tcp.all-netns\n"
    assert service_argv(unit_text, old) != unit_args + ["--tcp.all-netns"]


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


CAPABILITY_NAME = re.compile(r"CAP_([A-Z_]+)")
NAMESPACE_FLAGS = {"cgroup": "CLONE_NEWCGROUP", "ipc": "CLONE_NEWIPC", "net": "CLONE_NEWNET", "mnt": "CLONE_NEWNS",
                   "pid": "CLONE_NEWPID", "user": "CLONE_NEWUSER", "uts": "CLONE_NEWUTS"}
# systemd's DefaultLimitMEMLOCK, for a unit that sets no LimitMEMLOCK=.
DEFAULT_MEMLOCK = "8388608"


def capability_set(values: list[str]) -> set[str]:
    """The capabilities of a capability setting's lines, as systemd merges them: an empty
    line resets, the others add (lower-case names without CAP_, as setpriv takes them)."""
    caps: set[str] = set()
    for value in values:
        caps = set() if not value else caps | {c.lower() for c in CAPABILITY_NAME.findall(value)}
    return caps


def allowed_namespaces(values: list[str]) -> set[str]:
    """The namespace kinds (clone flags) that RestrictNamespaces= lines leave allowed, as
    systemd reads them: a boolean replaces, a list adds (a "~" list takes away); no line,
    every kind."""
    every, allowed = set(NAMESPACE_FLAGS.values()), None
    for value in values:
        if value in ("yes", "true"):
            allowed = set()
        elif value in ("no", "false"):
            allowed = set(every)
        else:
            kinds = {NAMESPACE_FLAGS[k] for k in value.lstrip("~").split()}
            if value.startswith("~"):
                allowed = (every if allowed is None else allowed) - kinds
            else:
                allowed = kinds if allowed is None else allowed | kinds
    return every if allowed is None else allowed


def systemd_openings(analyze: str, unit_dir: Path, *dropins: str) -> set[str]:
    """The settings systemd's own offline review finds open in the unit as merged with the
    drop-ins (written to its drop-in directory), e.g. "CapabilityBoundingSet=~CAP_BPF"."""
    shutil.copy(UNIT, unit_dir / UNIT.name)
    dropin_dir = unit_dir / (UNIT.name + ".d")
    shutil.rmtree(dropin_dir, ignore_errors=True)
    dropin_dir.mkdir()
    for name in dropins:
        shutil.copy(PKG / "conn-tally.service.d" / name, dropin_dir / name)
    done = run([analyze, "security", "--offline=true", "--json=short", UNIT.name], cwd=unit_dir)
    assert done.returncode == 0, done.stderr
    return {c["name"] for c in json.loads(done.stdout) if c.get("set") is False and c.get("exposure")}


SANDBOXES = {  # the drop-in merged with the unit (None: the unit alone) -> what systemd's review
    #            then finds open beyond the unit alone
    None: set(),
    "ebpf.conf": {"CapabilityBoundingSet=~CAP_BPF", "AmbientCapabilities=", "PrivateUsers=",
                  "SystemCallFilter=~@privileged"},
    "ebpf-all-netns.conf": {"CapabilityBoundingSet=~CAP_BPF", "CapabilityBoundingSet=~CAP_SYS_PTRACE",
                            "CapabilityBoundingSet=~CAP_SYS_ADMIN", "AmbientCapabilities=", "PrivateUsers=",
                            "SystemCallFilter=~@privileged", "RestrictNamespaces=~net", "ProtectProc="},
}


@pytest.mark.parametrize("dropin", SANDBOXES, ids=["unit", "ebpf", "ebpf-all-netns"])
def test_daemon_in_the_units_sandbox(host, conn_tally, dropin, tmp_path):
    """The unit's command line (merged with a drop-in example), the packaged configuration
    and an unprivileged user with only the log directory writable, traced: it serves,
    logs, stops cleanly, and stays within the unit's system call filter, address families
    and namespace kinds. The user holds the merged unit's capabilities (ambient, bounded)
    and memory-lock limit; with the eBPF drop-ins the program loads under them.
    systemd's own review of the merged unit opens exactly what the drop-in means to."""
    require_root()
    strace, analyze, setpriv = need("strace"), need("systemd-analyze"), need("setpriv")
    needed = run(["readelf", "-d", conn_tally]).stdout
    if re.search(r"\[lib(asan|tsan|ubsan)\.so", needed):
        pytest.skip("a sanitized build makes system calls of its own; the filter is for release builds")
    texts = [UNIT.read_text()] + ([(PKG / "conn-tally.service.d" / dropin).read_text()] if dropin else [])
    settings = merged_settings(*texts)
    assert systemd_openings(analyze, tmp_path, *filter(None, [dropin])) - systemd_openings(
        analyze, tmp_path) == SANDBOXES[dropin]
    binary = host.reachable_copy(conn_tally)
    argv = exec_start_argv(settings, binary, packaged_environment(settings))
    ebpf = "--tcp.source=ebpf" in argv
    if ebpf:
        from test_ebpf_source import ebpf_works
        if not ebpf_works(host):
            pytest.skip("the eBPF source cannot load here (no BTF, or a build without eBPF support)")
    config = (PKG / "conn-tally.yaml").read_text()
    log_path = yaml_log_path(config)

    fs = host.private_fs()
    fs.write(CONFIG_PATH, config)
    for directory in (os.path.dirname(log_path), "/var/log/trace"):
        fs.mkdir(directory, 0o750)  # as LogsDirectory= makes it
        os.chown(fs.path(directory), SERVICE_UID, SERVICE_UID)
    # ProtectProc=invisible is a /proc of its own with hidepid=invisible, and
    # ProtectSystem=strict a read-only root (the log directory lies on its own mount).
    mounts = [["mount", "-o", "remount,bind,ro", "/"]]
    if settings["ProtectProc"][-1] == "invisible":
        mounts.insert(0, ["mount", "-t", "proc", "-o", "hidepid=invisible", "proc", "/proc"])
    for argv_mount in mounts:
        done = fs.run(argv_mount)
        assert done.returncode == 0, (argv_mount, done.stderr)
    host.open_connections(47001, count=3)
    caps = capability_set(settings["AmbientCapabilities"])
    assert caps <= capability_set(settings["CapabilityBoundingSet"]), settings["CapabilityBoundingSet"]
    given = "".join(f",+{c}" for c in sorted(caps))
    # The unit's memory-lock limit, within this machine's hard limit where the test may not
    # raise it (no CAP_SYS_RESOURCE): Linux 5.11 and later charge the maps to the cgroup.
    wanted = settings.get("LimitMEMLOCK", [DEFAULT_MEMLOCK])[-1]
    wanted = resource.RLIM_INFINITY if wanted == "infinity" else int(wanted)
    hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
    if hard != resource.RLIM_INFINITY and (wanted == resource.RLIM_INFINITY or wanted > hard):
        wanted = hard
    memlock = "unlimited" if wanted == resource.RLIM_INFINITY else str(wanted)
    # The service's user, capabilities and limit, then the unit's command line as it stands
    # (its shell included) under strace, which runs as that user.
    tracer = fs.spawn(["prlimit", f"--memlock={memlock}", "--",
                       setpriv, f"--reuid={SERVICE_UID}", f"--regid={SERVICE_UID}", "--clear-groups",
                       f"--inh-caps=-all{given}", f"--ambient-caps=-all{given}", f"--bounding-set=-all{given}",
                       "--no-new-privs", "--",
                       strace, "-f", "-qq", "-o", "/var/log/trace/log", "--", *argv])
    host.wait_port(9669, timeout=15, process=tracer)

    r = host.request(9669, "/metrics")
    # Every namespace's samples are labelled; this one's by its inode.
    labels = 'port="47001",tcp_version="4"'
    if "--tcp.all-netns" in argv:
        labels = f'container_id="",netns="{os.stat(f"/run/netns/{host.name}").st_ino}",pod_uid="",{labels}'
    assert r.status == 200 and f'{METRIC}{{{labels}}} 3' in r.text, r.text
    source = "ebpf" if ebpf else "proc"
    assert f'conn_tally_source_info{{source="{source}"}} 1' in r.text, r.text
    assert host.request(9669, "/healthz").status == 200
    # Two monitor ticks after the switch to the file.
    wait_until(lambda: fs.read_text(log_path).count("当前跟踪的连接数") >= 2 if fs.exists(log_path) else False,
               timeout=10, what="two monitor ticks in the log")

    daemon_pid = int(Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text().split()[0])
    status = Path(f"/proc/{daemon_pid}/status").read_text()
    assert int(re.search(r"^CapEff:\s+(\w+)", status, re.M)[1], 16) == sum(
        1 << CAPABILITY_NUMBERS[c] for c in caps), status
    os.kill(daemon_pid, signal.SIGTERM)
    assert tracer.wait(10) == 0, tracer.describe()
    log = fs.read_text(log_path)
    assert "Server gracefully stopped" in log and "Exit exporter server completed" in log, log
    assert os.stat(fs.path(log_path)).st_uid == SERVICE_UID

    trace = fs.read_text("/var/log/trace/log")
    calls, families = traced_syscalls(trace)
    assert {"openat", "read", "accept", "bind"} <= calls, calls  # the trace is real
    assert calls - unit_allowed_syscalls(analyze, settings) == set()
    assert families and families <= set(settings["RestrictAddressFamilies"][0].split()), families
    joined = set(re.findall(r"\b(?:setns|unshare)\([^)]*?(CLONE_NEW\w+)", trace))
    assert joined <= allowed_namespaces(settings.get("RestrictNamespaces", [])), joined
    if "--tcp.all-netns" in argv and ebpf:
        assert "bpf" in calls and joined == {"CLONE_NEWNET"}, joined  # namespaces walked by joining them
    elif ebpf:
        assert "bpf" in calls and not joined


CAPABILITY_NUMBERS = {"sys_ptrace": 19, "sys_admin": 21, "perfmon": 38, "bpf": 39}


def test_unit_command_passes_args_and_serves_the_socket_it_is_given(host, conn_tally):
    """The unit's command line with the packaged ARGS and one option added: started alone
    the daemon binds the configured address, started with a socket (by systemd's own
    activation helper, standing in for conn-tally.socket) it serves that socket."""
    require_root()
    activate = need("systemd-socket-activate")
    settings = unit_settings(UNIT.read_text())
    config = (PKG / "conn-tally.yaml").read_text()
    fs = host.private_fs()
    fs.write(CONFIG_PATH, config)
    fs.mkdir(os.path.dirname(yaml_log_path(config)), 0o750)
    host.open_connections(47003, count=2)
    host.open_connections(47004, count=1)
    argv = exec_start_argv(settings, conn_tally, packaged_environment(settings, PACKAGED_ARGS + " --tcp.port=47003"))

    def serves_port_47003_only(port: int, addr: str) -> None:
        r = host.request(port, "/metrics", addr=addr)
        assert r.status == 200 and f'{METRIC}{{port="47003",tcp_version="4"}} 2' in r.text, r.text
        assert 'port="47004"' not in r.text, r.text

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


PACKAGED_ARGS = environment_file(DEFAULT_FILE.read_text())["ARGS"]
# The options the unit of the first release gave itself before $ARGS.
FIRST_RELEASE_OPTIONS = "--web.listen-address= --web.telemetry-path= --web.exporter-metrics --tcp.scrape-tcp6"
ARGS_CASES = [  # (what, /etc/default/conn-tally's text or None for no file, the options the daemon gets)
    ("as packaged", DEFAULT_FILE.read_text(), PACKAGED_ARGS),
    ("without --tcp.inbound-only", f'ARGS="{PACKAGED_ARGS.replace(" --tcp.inbound-only", "")}"\nUNIT_ARGS=""\n',
     PACKAGED_ARGS.replace(" --tcp.inbound-only", "")),
    ("--no-tcp.scrape-tcp6", f'ARGS="{PACKAGED_ARGS.replace("--tcp.scrape-tcp6", "--no-tcp.scrape-tcp6")}"\n'
     'UNIT_ARGS=""\n', PACKAGED_ARGS.replace("--tcp.scrape-tcp6", "--no-tcp.scrape-tcp6")),
    ("another listen address", DEFAULT_FILE.read_text().replace(
        'ARGS="--web.listen-address= ', 'ARGS="--web.listen-address=127.0.0.3:9670 '),
     PACKAGED_ARGS.replace("--web.listen-address= ", "--web.listen-address=127.0.0.3:9670 ")),
    # A file kept from the first release on an upgrade: its ARGS were added to the
    # unit's options then, and still are.
    ("kept from the first release", '# extra options\nARGS="--tcp.inbound-only --tcp.port=47005"\n',
     FIRST_RELEASE_OPTIONS + " --tcp.inbound-only --tcp.port=47005"),
    ("no file", None, PACKAGED_ARGS),
]


@pytest.mark.parametrize("what,default_file,options", ARGS_CASES, ids=[c[0] for c in ARGS_CASES])
def test_args_change_any_packaged_option(host, conn_tally, what, default_file, options):
    """Every packaged option is in ARGS: changed, negated or left out there, the daemon
    starts with the options as written and serves accordingly; a file kept from the first
    release (extra options only) still gets the options that release's unit gave."""
    require_root()
    settings = unit_settings(UNIT.read_text())
    argv = exec_start_argv(settings, conn_tally, service_environment(settings, default_file))
    assert argv[4:] == options.split(), argv
    config = (PKG / "conn-tally.yaml").read_text()
    fs = host.private_fs()
    fs.write(CONFIG_PATH, config)
    fs.mkdir(os.path.dirname(yaml_log_path(config)), 0o750)
    clients = {c.client.getsockname()[1] for c in host.open_connections(47005, count=2)}
    host.open_connections(47006, kind="ipv6")

    d = fs.spawn(argv)
    address, port = ("127.0.0.3", 9670) if "127.0.0.3:9670" in options else ("0.0.0.0", 9669)
    host.wait_port(port, addr="127.0.0.1" if address == "0.0.0.0" else address, timeout=10, process=d)
    assert d.stdout == f"Listening and serving conn_tally on [http://{address}:{port}]\n"
    r = host.request(port, "/metrics", addr="127.0.0.1" if address == "0.0.0.0" else address)
    assert r.status == 200 and f'{METRIC}{{port="47005",tcp_version="4"}} 2' in r.text, r.text
    served_ports = {int(p) for p in re.findall(rf'^{METRIC}{{port="(\d+)"', r.text, re.M)}
    words = options.split()
    assert bool(clients & served_ports) == ("--tcp.inbound-only" not in words), served_ports
    assert ('port="47006",tcp_version="6"' in r.text) == \
        ("--tcp.scrape-tcp6" in words and "--tcp.port=47005" not in words), r.text
    assert ("conn_tally_build_info" in r.text) == ("--web.exporter-metrics" in words)
    assert d.stop() == 0


def test_an_option_given_twice_in_args_is_refused(host, conn_tally):
    settings = unit_settings(UNIT.read_text())
    fs = host.private_fs()
    for option in sorted(PACKAGED_OPTIONS):
        argv = exec_start_argv(settings, conn_tally, packaged_environment(settings, f"{PACKAGED_ARGS} {option}"))
        repeated = fs.spawn(argv)
        assert repeated.wait(5) == 1
        assert repeated.stderr.endswith(f"error: flag '{option[2:]}' cannot be repeated, try --help\n"), \
            repeated.stderr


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
    **{f"./usr/share/doc/conn-tally/examples/{name}": 0o644 for name in DROPINS},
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
        for name in DROPINS:
            assert (unpacked / "usr/share/doc/conn-tally/examples" / name).read_bytes() == \
                (PKG / "conn-tally.service.d" / name).read_bytes(), name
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
        edited = DEFAULT_FILE.read_text().replace(" --tcp.inbound-only", "")
        assert edited != DEFAULT_FILE.read_text()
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
    alerts = re.findall(r"^ *- alert: (\w+)$", (PROM_DIR / "conn-tally.rules.yml").read_text(), re.M)
    assert rules.returncode == 0 and f"SUCCESS: {len(alerts)} rules found" in rules.stdout, rules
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


def test_readmes_list_every_alert_in_its_group():
    """The README's "Alerts" tables name every alert of the rules file, each under its
    group (conn-tally-self: the second table, conn-tally-listeners: the third);
    packaging/README.md's, the first group's."""
    yaml = pytest.importorskip("yaml")
    groups = {g["name"]: [r["alert"] for r in g["rules"]]
              for g in yaml.safe_load((PROM_DIR / "conn-tally.rules.yml").read_text())["groups"]}
    assert list(groups) == ["conn-tally", "conn-tally-self", "conn-tally-listeners"], groups.keys()
    readme = (TOP / "README.md").read_text()
    section = readme[readme.index("\n## Alerts\n"):]
    section = section[:section.index("\n## ", 1)]
    tables = re.split(r"\n\n(?=[^|])", section)
    tables = [re.findall(r"^\| `(\w+)` \|", part, re.M) for part in tables]
    tables = [names for names in tables if names]
    assert [sorted(names) for names in tables] == [sorted(names) for names in groups.values()]
    packaging_readme = (PKG / "README.md").read_text()
    listed = re.findall(r"^\| `(ConnTally\w+)` \|", packaging_readme, re.M)
    assert sorted(listed) == sorted(groups["conn-tally"]), listed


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
    # Resident memory measured (bench/RESULTS.md, "Memory"): 7.8 MiB idle, 22.6 MiB at the peak at 200,000.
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


def test_podmonitor_scrapes_the_daemonsets_pods_as_the_scrape_configuration_does():
    """The operator's PodMonitor selects the DaemonSet's pods (its namespace, its pod
    template's labels) on the container's named port and metrics path, and labels the
    targets as prometheus-kubernetes.yml does: the job the rules select, the node."""
    yaml = pytest.importorskip("yaml")
    configmap, daemonset = list(yaml.safe_load_all((PKG / "kubernetes/daemonset.yaml").read_text()))
    monitor = yaml.safe_load((PKG / "kubernetes/podmonitor.yaml").read_text())
    assert (monitor["apiVersion"], monitor["kind"]) == ("monitoring.coreos.com/v1", "PodMonitor")
    wanted = monitor["spec"]
    namespace = daemonset["metadata"]["namespace"]
    assert wanted["namespaceSelector"] == {"matchNames": [namespace]} and monitor["metadata"]["namespace"] == namespace
    template = daemonset["spec"]["template"]
    assert wanted["selector"].keys() == {"matchLabels"}
    assert wanted["selector"]["matchLabels"].items() <= template["metadata"]["labels"].items()
    assert wanted["selector"] == daemonset["spec"]["selector"]

    (endpoint,) = wanted["podMetricsEndpoints"]
    (container,) = template["spec"]["containers"]
    assert endpoint["port"] in {p["name"] for p in container["ports"]}, container["ports"]
    config_path = re.search(r"^metricsPath: (\S+)$", configmap["data"]["conn-tally.yaml"], re.M)[1]
    assert endpoint["path"] == config_path and "--web.telemetry-path=" in container["args"]

    # The same target labels as the scrape configuration's relabelling.
    scrape = yaml.safe_load((PROM_DIR / "prometheus-kubernetes.yml").read_text())["scrape_configs"][0]
    labels = {r["target_label"]: r["source_labels"] for r in scrape["relabel_configs"] if "target_label" in r}
    labels["job"] = scrape["job_name"]
    relabelled = {r["targetLabel"]: r.get("sourceLabels", r.get("replacement")) for r in endpoint["relabelings"]}
    assert relabelled == labels, (relabelled, labels)
    rules = (PROM_DIR / "conn-tally.rules.yml").read_text()
    assert f'job="{relabelled["job"]}"' in rules
    assert (endpoint["interval"], endpoint["scrapeTimeout"]) == (scrape["scrape_interval"], scrape["scrape_timeout"])
