"""The exporter's metrics about itself (--web.exporter-metrics): every family with its
type in both encodings, the process figures against the kernel's own view, the counters
rising with what they count, the body unchanged with the option off, promtool's lint, and
a real Prometheus evaluating the packaged alerts. Also --version."""

import os
import re
import subprocess
from pathlib import Path

import pytest

import harness
from harness import build_request, wait_until
from test_exposition import DELIMITED, METRIC, TABLE_HEADER, metrics_pb2, read_varint  # noqa: F401
from test_faults import LOG_PATH, _replace_by_file, failure_lines, log_config
from test_operator import PROM_PORT, PROMETHEUS, PROMTOOL, need, prom_query

PORT = harness.DEFAULT_PORT
ROOT = Path(__file__).resolve().parents[2]
RULES = ROOT / "packaging" / "prometheus" / "conn-tally.rules.yml"

COUNTER, GAUGE = "counter", "gauge"
# Every family the option adds that is there from the first scrapes on, with its type.
FAMILIES = {
    "conn_tally_build_info": GAUGE,
    "process_cpu_seconds_total": COUNTER,
    "process_resident_memory_bytes": GAUGE,
    "process_virtual_memory_bytes": GAUGE,
    "process_virtual_memory_max_bytes": GAUGE,
    "process_open_fds": GAUGE,
    "process_max_fds": GAUGE,
    "process_start_time_seconds": GAUGE,
    "conn_tally_scrape_duration_seconds": GAUGE,
    "conn_tally_table_rows": GAUGE,
    "conn_tally_table_read_errors_total": COUNTER,
    "conn_tally_monitor_scan_duration_seconds": GAUGE,
    "conn_tally_monitor_interval_seconds": GAUGE,
    "conn_tally_monitor_scans_total": COUNTER,
    "conn_tally_http_requests_total": COUNTER,
    "conn_tally_log_records_dropped_total": COUNTER,
    "conn_tally_source_info": GAUGE,
    "conn_tally_scrape_success": GAUGE,
    "conn_tally_series": GAUGE,  # from the second scrape on
}
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def types_of(text: str) -> dict:
    return dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))


def key(name: str, **labels) -> str:
    """A sample's key in `samples`: its labels ordered by name."""
    if not labels:
        return name
    return name + "{" + ",".join(f'{k}="{v}"' for k, v in sorted(labels.items())) + "}"


def samples(text: str) -> dict:
    """key(name, labels) → value of every sample line."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m:
            labels = dict(re.findall(r'(\w+)="([^"]*)"', m[2] or ""))
            out[key(m[1], **labels)] = float(m[3])
    return out


def scrape(host) -> str:
    r = host.request(PORT, "/metrics")
    assert r.status == 200, r.raw
    return r.body.decode()


def table(*rows) -> str:
    """An IPv4 table of ESTABLISHED rows (local port, remote port) on 127.0.0.1."""
    text = TABLE_HEADER
    for slot, (port, rport) in enumerate(rows):
        text += (f"{slot:4}: 0100007F:{port:04X} 0100007F:{rport:04X} 01 00000000:00000000 00:00000000 "
                 f"00000000     0        0 {1000 + slot} 1 0000000000000000 20 4 30 10 -1\n")
    return text


def test_every_family_in_both_encodings_with_process_figures_of_the_daemon(host, metrics_pb2):
    host.open_connections(47001, count=2)
    d = host.start_daemon(["--web.exporter-metrics"])
    d.wait_port(PORT)
    wait_until(lambda: "conn_tally_monitor_scans_total 0" not in scrape(host), timeout=5, what="a monitor tick")
    text = scrape(host)
    types = types_of(text)
    for name, kind in FAMILIES.items():
        assert types.get(name) == kind, (name, text)
    # Sorted with the seed family, as the registry sorts families.
    names = re.findall(r"^# TYPE (\S+) ", text, re.M)
    assert names == sorted(names) and METRIC in names
    values = samples(text)
    assert values[key("conn_tally_build_info", version="1.0.0", revision=_revision())] == 1
    assert values[key("conn_tally_http_requests_total", handler="metrics", code=200)] >= 1
    assert values[key("conn_tally_table_rows", table="tcp")] >= 2
    assert key("conn_tally_table_rows", table="tcp6") not in values  # not read by the scrape
    assert values["conn_tally_monitor_interval_seconds"] >= 1  # stretched on a busy machine
    assert values[key("conn_tally_source_info", source="proc")] == 1
    assert values[key("conn_tally_scrape_success", source="proc")] == 1
    assert not any(k.startswith("conn_tally_netns_") for k in values)  # without --tcp.all-netns
    # The samples of a scrape, served by the next one.
    before = scrape(host)
    after = samples(scrape(host))
    assert after["conn_tally_series"] == len([line for line in before.splitlines() if not line.startswith("#")])

    r = host.request(PORT, "/metrics", headers={"Accept": DELIMITED})
    families, pos = {}, 0
    while pos < len(r.body):
        size, pos = read_varint(r.body, pos)
        f = metrics_pb2.MetricFamily.FromString(r.body[pos:pos + size])
        families[f.name] = f
        pos += size
    proto_type = {COUNTER: metrics_pb2.COUNTER, GAUGE: metrics_pb2.GAUGE}
    for name, kind in FAMILIES.items():
        assert families[name].type == proto_type[kind], name
        field = kind
        assert all(m.HasField(field) for m in families[name].metric), name

    # Resident memory within 10 % of the kernel's figure, and the open descriptors exactly,
    # read while the scrape's own connection is still open. The monitor opens a table for
    # a moment once a second, so a few tries may be needed.
    status = Path(f"/proc/{d.pid}/status").read_text()
    rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)[1]) * 1024
    assert abs(values["process_resident_memory_bytes"] - rss) <= rss * 0.10, (values, rss)

    def fds_match():
        client = host.http_client(PORT)
        try:
            client.send(build_request("GET", "/metrics"))
            served = samples(client.read_response().body.decode())["process_open_fds"]
            open_now = len(os.listdir(f"/proc/{d.pid}/fd"))
            return served == open_now
        finally:
            client.close()
    assert wait_until(fds_match, timeout=10, interval=0.1, what="process_open_fds equal to the open descriptors")
    start = float(Path(f"/proc/{d.pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    assert values["process_start_time_seconds"] == pytest.approx(
        _boot_time() + start / os.sysconf("SC_CLK_TCK"), abs=1)
    assert d.running


def _revision() -> str:
    return re.search(r"\(revision: (\S+)\)", harness._run([harness.daemon_binary(), "--version"]).stdout)[1]


def _boot_time() -> float:
    return float(re.search(r"^btime (\d+)$", Path("/proc/stat").read_text(), re.M)[1])


def test_option_off_leaves_the_body_as_it_was(host):
    d = host.start_daemon(proc_net={"tcp": table((80, 50001), (80, 50002)), "tcp6": None})
    d.wait_port(PORT)
    want = (f"# HELP {METRIC} TCP connections that are established for a minimal duration\n"
            f"# TYPE {METRIC} gauge\n{METRIC}{{port=\"80\",tcp_version=\"4\"}} 2\n")
    for _ in range(2):
        assert scrape(host) == want


def test_read_errors_count_each_failed_ipv6_read_of_the_scrape(host):
    d = host.start_daemon(["--web.exporter-metrics", "--tcp.scrape-tcp6"],
                          proc_net={"tcp": table((80, 50001)), "tcp6": None})
    d.wait_port(PORT)
    errors = key("conn_tally_table_read_errors_total", table="tcp6", reader="scrape")
    seen = [samples(scrape(host))[errors] for _ in range(3)]
    assert seen == [1, 2, 3]
    values = samples(scrape(host))
    assert values[key("conn_tally_table_read_errors_total", table="tcp", reader="scrape")] == 0
    assert values[key("conn_tally_table_rows", table="tcp")] == 1
    assert key("conn_tally_table_rows", table="tcp6") not in values
    assert values[key("conn_tally_scrape_success", source="proc")] == 0
    # The monitor reads the IPv6 table too (tcp.tcpv6 is on by default) and counts its own.
    assert wait_until(lambda: samples(scrape(host))[
        key("conn_tally_table_read_errors_total", table="tcp6", reader="monitor")] >= 1, timeout=5)


def test_dropped_records_rise_when_the_log_directory_cannot_be_made(host):
    d = host.start_daemon(["--web.exporter-metrics"], config=log_config("168h"))
    d.wait_port(PORT)
    d.wait_log("TCP 连接监控周期耗时", path=LOG_PATH)
    dropped = "conn_tally_log_records_dropped_total"
    assert samples(scrape(host))[dropped] == 0
    _replace_by_file(d.fs)
    wait_until(lambda: len(failure_lines(d)) >= 3, timeout=5, what="write failures on stderr")
    assert samples(scrape(host))[dropped] >= 3


def test_replies_are_counted_by_route_and_code(host):
    d = host.start_daemon(["--web.exporter-metrics"])
    d.wait_port(PORT)
    # "/nowhere" reaches the landing page's subtree, "//metrics" the router's redirect.
    for path in ("/", "/healthz", "/favicon.ico", "/nowhere", "//metrics"):
        host.request(PORT, path)
    values = samples(scrape(host))
    for handler, code in (("landing", 200), ("healthz", 200), ("favicon", 200), ("other", 404), ("other", 301)):
        assert values[key("conn_tally_http_requests_total", handler=handler, code=code)] == 1, handler
    assert values[key("conn_tally_http_requests_total", handler="metrics", code=200)] == 0


def test_rate_limited_replies_are_counted(host):
    d = host.start_daemon(["--web.exporter-metrics", "--use_ratelimit", "--rate_limit_size=3",
                           "--rate_limit_interval=2s"])
    d.wait_port(PORT)
    statuses = [host.request(PORT, "/healthz").status for _ in range(4)]
    assert statuses == [200, 200, 200, 429]
    # The window reopens within two seconds.
    values = wait_until(lambda: (r := host.request(PORT, "/metrics")).status == 200 and samples(r.body.decode()),
                        timeout=5, interval=0.3)
    assert values[key("conn_tally_http_requests_total", handler="healthz", code=429)] >= 1
    assert values[key("conn_tally_http_requests_total", handler="healthz", code=200)] == 3


def test_refused_credentials_are_counted(host):
    from test_tls import USERS, WEB_CONFIG
    d = host.start_daemon(["--web.exporter-metrics", "--web.config.file", WEB_CONFIG], files={WEB_CONFIG: USERS})
    d.wait_port(PORT)
    good = {"Authorization": "Basic cHJvbWV0aGV1czpzM2NyZXQ="}  # prometheus:s3cret
    wrong = {"Authorization": "Basic cHJvbWV0aGV1czp3cm9uZw=="}  # prometheus:wrong, decided after a hash
    assert host.request(PORT, "/healthz").status == 401
    assert host.request(PORT, "/metrics", headers=wrong).status == 401
    r = host.request(PORT, "/metrics", headers=good)
    assert r.status == 200
    values = samples(r.body.decode())
    assert values[key("conn_tally_http_requests_total", handler="healthz", code=401)] == 1
    assert values[key("conn_tally_http_requests_total", handler="metrics", code=401)] == 1
    # The watcher's report: the file loaded at start; no certificate without TLS.
    assert values[key("conn_tally_web_config_last_reload_successful")] == 1
    assert values[key("conn_tally_web_config_last_reload_success_timestamp_seconds")] > 0
    assert not any("certificate" in name for name in values)


def test_ebpf_source_is_named_and_reads_no_table(host):
    """With --tcp.source=ebpf the source families say so, and no table rows are served:
    the map is read, never a table."""
    d = host.start_daemon(["--web.exporter-metrics", "--tcp.source=ebpf"])
    wait_until(lambda: not d.running or host.port_open(PORT), timeout=10, what="a start or a failure")
    if not d.running:
        pytest.skip("the eBPF source cannot load here (no BTF, or a build without eBPF support)")
    host.open_connections(47001, count=2)
    scrape(host)
    text = scrape(host)
    values = samples(text)
    assert values[key("conn_tally_source_info", source="ebpf")] == 1
    assert values[key("conn_tally_scrape_success", source="ebpf")] == 1
    assert values["conn_tally_series"] > 0
    assert "conn_tally_table_rows" not in text, text


def test_promtool_finds_nothing_but_the_seed_family_name(host):
    promtool = need(PROMTOOL)
    host.open_connections(47001)
    d = host.start_daemon(["--web.exporter-metrics"])
    d.wait_port(PORT)
    body = host.request(PORT, "/metrics").body
    checked = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=10)
    output = (checked.stdout + checked.stderr).decode()
    complaints = [line for line in output.splitlines() if line.strip()]
    assert complaints == [f'{METRIC} non-counter metrics should not have "_total" suffix'], output


def test_prometheus_scrapes_the_families_and_fires_the_read_error_alert(host, tmp_path):
    prometheus = need(PROMETHEUS)
    d = host.start_daemon(["--web.exporter-metrics", "--tcp.scrape-tcp6"],
                          proc_net={"tcp": table((80, 50001)), "tcp6": None})
    d.wait_port(PORT)
    rules = tmp_path / "rules.yml"
    rules.write_text(RULES.read_text())
    host.start_prometheus(prometheus, (
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        f"rule_files:\n  - {rules}\n"
        "scrape_configs:\n  - job_name: conn_tally\n    static_configs:\n"
        "      - targets: ['127.0.0.1:9669']\n"), tmp_path, PROM_PORT)
    wait_until(lambda: prom_query(host, "conn_tally_build_info"), timeout=15, interval=0.5,
               what="the build metric in Prometheus")
    # (the crafted /proc holds no /proc/self: no process families here)
    assert prom_query(host, 'conn_tally_table_rows{job="conn_tally", table="tcp"}')
    # Every scrape fails to read the IPv6 table: the alert fires (it waits out no period).
    firing = wait_until(lambda: [a for a in prom_query(host, 'ALERTS{alertstate="firing"}')
                                 if a["metric"]["alertname"] == "ConnTallyTableReadErrors"],
                        timeout=20, interval=0.5, what="ConnTallyTableReadErrors firing")
    assert firing[0]["metric"]["table"] == "tcp6"
    assert d.running


def test_version_prints_build_data_and_starts_nothing(host):
    result = harness._run([harness.daemon_binary(), "--version"])
    assert result.returncode == 0 and result.stderr == ""
    lines = result.stdout.splitlines()
    assert re.fullmatch(r"conn_tally, version 1\.0\.0 \(revision: ([0-9a-f]{40}|unknown)\)", lines[0]), lines
    assert [line.split(":")[0].strip() for line in lines[1:]] == ["build date", "compiler", "platform"]
    assert re.fullmatch(r"  platform:\s+linux/\w+", lines[3])
