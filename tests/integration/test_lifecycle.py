"""The daemon's life seen from outside: start, serve, stop on a signal, fail to listen,
fail to set up; what it prints on stdout and stderr, what it logs, how it exits; where
the metrics path and the listening port come from."""

import datetime
import re
import signal
import time

import pytest

# Records of the socket-table passes and of the connection monitor (BACKGROUND_PREFIXES)
# come on their own schedule; the lifecycle checks leave them out.
from harness import BACKGROUND_PREFIXES, parse_log, wait_until

VERSION_LINE = 'level=info msg="conn_tally version: 1.0.0\\n"'
NO_CONFIG_LINE = 'level=warning msg="配置文件 /etc/vexa-exporter/conn-tally.yaml 不存在，使用默认配置"'
LISTENING = "Listening and serving conn_tally on [http://{}]\n"
SHUTTING_DOWN = "Shutting down server..."
DEBUG_CONFIG = "log:\n  level: debug\n"



def service_records(text: str) -> list[tuple[str, str]]:
    """(level, message) of the log's records, background records left out."""
    return [(r.level, r.message) for r in parse_log(text) if not r.message.startswith(BACKGROUND_PREFIXES)]


def console_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines()
            if not any(f'msg="{p}' in line or f"msg={p}" in line for p in BACKGROUND_PREFIXES)]


def record_time(record) -> float:
    """A record's time as a Unix time (the fraction cut to microseconds)."""
    text = re.sub(r"(\.\d{6})\d+", r"\1", record.time).replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(text).timestamp()


def signals_caught(pid: int) -> bool:
    """True when the process has handlers for SIGINT and SIGTERM (its SigCgt mask)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return all(mask & (1 << (s - 1)) for s in (signal.SIGINT, signal.SIGTERM))


def stop(d, sig=signal.SIGTERM, timeout=5.0) -> int:
    """Signals the daemon once its signal watcher is in place and waits for the exit.

    The watcher is set up by a task of its own that may still be starting when the
    port already accepts; a signal before it takes the default action."""
    wait_until(lambda: signals_caught(d.pid) or not d.running, timeout=2, what="the signal watcher")
    return d.stop(sig, timeout)


def serving_records(listen: str) -> list[tuple[str, str]]:
    return [("INFO", f"Server is running on {listen}"),
            ("INFO", "conn_tally sucessfully setup. SetUp running."),
            ("INFO", "Runing  conn_tally")]


# -- start and stop ------------------------------------------------------------

STOP_CASES = [
    # signal, its name in the log, configuration file, console lines, extra set-up records
    pytest.param(signal.SIGTERM, "terminated", None, [VERSION_LINE, NO_CONFIG_LINE], [], id="SIGTERM"),
    pytest.param(signal.SIGINT, "interrupt", DEBUG_CONFIG, [VERSION_LINE],
                 [("DEBUG", "TCP 连接监控参数已设置")], id="SIGINT-debug"),
]


@pytest.mark.parametrize("sig, name, config, console, setup_debug", STOP_CASES)
def test_stops_gracefully_on_a_signal(host, sig, name, config, console, setup_debug):
    started = time.time()
    d = host.start_daemon(config=config)
    d.wait_port(9669)
    assert d.wait_output("\n") == LISTENING.format("0.0.0.0:9669")

    assert stop(d, sig) == 0
    assert d.stdout == LISTENING.format("0.0.0.0:9669") + SHUTTING_DOWN
    # The console gets only what comes before the switch to the file.
    assert console_lines(d.stderr) == console

    log = d.log()
    records = parse_log(log)
    assert records, log
    for r in records:
        assert r.source and r.source.startswith("/") and r.line > 0, r
    # Record times are this run's, with their zone.
    for r in (records[0], records[-1]):
        assert started - 1 <= record_time(r) <= time.time() + 1, r
    assert service_records(log) == [
        serving_records("0.0.0.0:9669")[0], *setup_debug, *serving_records("0.0.0.0:9669")[1:],
        ("INFO", f"service received signal: {name}"),
        ("INFO", "Stopping Server"),
        ("INFO", SHUTTING_DOWN),
        ("INFO", "Server gracefully stopped"),
        ("INFO", "Exit exporter server completed"),
    ]


def _hold_a_request_open(d):
    """A request whose header never ends: its connection stays busy through the stop."""
    client = d.host.http_client(9669)
    client.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    # The daemon must have read it before the stop begins.
    d.host.wait_read(client.sock)
    return client


def test_a_request_in_progress_holds_the_stop_for_one_second(host):
    d = host.start_daemon()
    d.wait_port(9669)
    client = _hold_a_request_open(d)
    begun = time.monotonic()
    assert stop(d) == 0
    took = time.monotonic() - begun
    assert 0.9 <= took < 3, took
    messages = [m for _, m in service_records(d.log())]
    assert messages[-3:] == [SHUTTING_DOWN, "Server shutdown timed out", "Exit exporter server completed"]
    assert ("WARNING", "Server shutdown timed out") in service_records(d.log())
    # The cut connection is closed without a reply.
    assert client.read_until_closed(timeout=2) == b""


def test_a_second_signal_takes_the_default_action(host):
    d = host.start_daemon()
    d.wait_port(9669)
    _hold_a_request_open(d)
    wait_until(lambda: signals_caught(d.pid), timeout=2, what="the signal watcher")
    d.send_signal(signal.SIGTERM)
    d.wait_log("Stopping Server")  # the watcher has handled the first signal
    assert d.running
    assert d.stop(signal.SIGINT, timeout=2) == -signal.SIGINT
    assert "Exit exporter server completed" not in d.log()


# -- failures ------------------------------------------------------------------

def test_listen_failure_runs_the_stop_sequence_and_exits_1(host):
    blocker = host.socket()
    blocker.bind(("0.0.0.0", 9669))
    blocker.listen(1)
    d = host.start_daemon()
    assert d.wait(timeout=5) == 1
    assert d.stdout == LISTENING.format("0.0.0.0:9669") + SHUTTING_DOWN

    records = service_records(d.log())
    error = next((m[len("Run error: "):] for _, m in records if m.startswith("Run error: ")), None)
    assert error and "9669" in error and "in use" in error.lower(), records
    assert records == serving_records("0.0.0.0:9669") + [
        ("ERROR", f"ListenAndServe Error: {error}\n"),
        ("ERROR", f"Run error: {error}"),
        ("INFO", "Stopping Server"),
        ("INFO", SHUTTING_DOWN),
        ("INFO", "Server gracefully stopped"),
        ("INFO", "Exit exporter server completed"),
    ]
    assert d.stderr.endswith("\n") and d.stderr.splitlines()[-1] == error
    assert console_lines(d.stderr) == [VERSION_LINE, NO_CONFIG_LINE, error]


BAD_METRICS_PATHS = [
    # metrics path, configuration file, options
    pytest.param("/healthz", 'metricsPath: "/healthz"\n', ["--web.telemetry-path="], id="healthz-from-file"),
    pytest.param("", 'metricsPath: ""\n', ["--web.telemetry-path="], id="empty-from-file"),
    pytest.param("/", None, ["--web.telemetry-path=/"], id="root"),
    pytest.param("/favicon.ico", None, ["--web.telemetry-path=/favicon.ico"], id="favicon"),
    pytest.param("metrics", None, ["--web.telemetry-path=metrics"], id="relative"),
]


@pytest.mark.parametrize("path, config, args", BAD_METRICS_PATHS)
def test_unusable_metrics_path_fails_the_set_up(host, path, config, args):
    d = host.start_daemon(args, config=config)
    assert d.wait(timeout=5) == 1
    assert d.stdout == ""  # failed before the listen line
    error = d.stderr.splitlines()[-1]
    assert f'"{path}"' in error, error
    assert service_records(d.log()) == [
        ("ERROR", f"设置 HTTP 服务器失败: {error}"),
        ("ERROR", f"SetUp error: {error}"),
    ]
    assert not host.port_open(9669)


# -- where the metrics path and the port come from -----------------------------

METRICS_PATH_CASES = [
    # options, configuration file, path that serves, paths that answer 404
    pytest.param(["--web.telemetry-path=/m"], None, "/m", ["/metrics", "/m/"], id="option"),
    pytest.param(["--web.telemetry-path="], "metricsPath: /from-file\n", "/from-file", ["/metrics"], id="file"),
    pytest.param([], "metricsPath: /from-file\n", "/metrics", ["/from-file"], id="option-default-beats-file"),
    pytest.param(["--web.telemetry-path=/m/"], None, "/m/", ["/metrics", "/mx"], id="subtree"),
]


@pytest.mark.parametrize("args, config, path, missing", METRICS_PATH_CASES)
def test_metrics_path_is_moved(host, args, config, path, missing):
    host.open_connections(47001)
    d = host.start_daemon(args, config=config)
    d.wait_port(9669)
    served = [path] + ([path + "x", path + "a/b?q=1"] if path.endswith("/") else [])
    for p in served:
        r = host.request(9669, p)
        assert r.status == 200, p
        assert r.header("Content-Type").startswith("text/plain; version=0.0.4"), p
        assert 'netstat_tcp_longterm_connections_total{port="47001",tcp_version="4"} 1\n' in r.text, p
    for p in missing:
        r = host.request(9669, p)
        assert (r.status, r.body) == (404, b"404 page not found\n"), p
    if path.endswith("/"):
        r = host.request(9669, path[:-1] + "?a=1")
        assert (r.status, r.header("Location")) == (301, path + "?a=1")
    # The landing page links to where the metrics are.
    assert f'<a href="{path}" class="link-button">Metrics</a>' in host.request(9669, "/").text
    assert stop(d) == 0


LISTEN_CASES = [
    # options, configuration file, listen text, override logged
    pytest.param([], None, "0.0.0.0:9669", None, id="not-given"),
    pytest.param(["--listen=9700"], None, "0.0.0.0:9700", 9700, id="given"),
    pytest.param(["--listen=9700", "--web.listen-address=127.0.0.1:9800"], None, "127.0.0.1:9700", 9700,
                 id="beats-listen-address"),
    pytest.param(["--listen=9700", "--web.listen-address="], "address: 127.0.0.1\nport: 9801\n",
                 "127.0.0.1:9700", 9700, id="beats-file-port"),
    pytest.param(["--web.listen-address="], "address: 127.0.0.1\nport: 9801\n", "127.0.0.1:9801", None,
                 id="file-address"),
]


@pytest.mark.parametrize("args, config, listen, override", LISTEN_CASES)
def test_listening_port(host, args, config, listen, override):
    port = int(listen.rsplit(":", 1)[1])
    d = host.start_daemon(args, config=config)
    d.wait_port(port)
    for other in {9669, 9700, 9800, 9801} - {port}:
        assert not host.port_open(other), other
    assert d.stdout == LISTENING.format(listen)

    r = host.request(9669 if port == 9669 else port, "/")
    assert r.status == 200
    # The page shows the tcp section (its Port stays -1), not the listening port.
    assert "<td>Port</td>\n                        <td>-1</td>" in r.text
    assert str(port) not in r.text

    assert stop(d) == 0
    records = service_records(d.log())
    overrides = [m for _, m in records if m.startswith("使用命令行参数覆盖监听端口")]
    if override is None:
        assert overrides == []
        assert records[0] == ("INFO", f"Server is running on {listen}")
    else:
        assert records[:2] == [("INFO", f"使用命令行参数覆盖监听端口: {override}"),
                               ("INFO", f"Server is running on {listen}")]
