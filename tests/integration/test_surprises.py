"""The README's "Surprises kept on purpose": each behaviour as it stands,
and each command of the section run as written, with what its comment says it shows."""

import re
from pathlib import Path

import harness
from harness import CONFIG_PATH, wait_until

PORT = harness.DEFAULT_PORT
README = Path(__file__).resolve().parents[2] / "README.md"
LISTENING = "Listening and serving conn_tally on [http://{}]\n"


def section_commands() -> list[str]:
    """The lines of the section's command block."""
    text = README.read_text()
    section = text[text.index("## Surprises kept on purpose"):]
    section = section[:section.index("\n## ")]
    block = re.search(r"runs them:\n\n```\n(.*?)```", section, re.S)
    assert block, section
    return block[1].splitlines()


def command(prefix: str) -> str:
    """The README's command line that starts with `prefix`, its comment left out."""
    found = [line for line in section_commands() if line.startswith(prefix)]
    assert len(found) == 1, (prefix, section_commands())
    return found[0].split("  #")[0].strip()


def args_of(line: str) -> list[str]:
    assert line.startswith("conn_tally "), line
    return line.split()[1:]


def test_a_listen_address_without_a_port_warns_and_listens_everywhere(host):
    d = host.start_daemon(args_of(command("conn_tally --web.listen-address=127.0.0.1 ")))
    d.wait_port(PORT)
    assert d.wait_output("\n") == LISTENING.format("0.0.0.0:9669")
    assert "解析监听地址失败" in d.stderr
    d.stop()

    d = host.start_daemon(args_of(command("conn_tally --web.listen-address=127.0.0.1:9669")))
    d.wait_port(PORT)
    assert d.wait_output("\n") == LISTENING.format("127.0.0.1:9669")
    assert "解析监听地址失败" not in d.stderr


def test_unknown_and_misplaced_keys_are_ignored_without_a_word(host):
    d = host.start_daemon([], config="log:\n  level: info\n  port: 9670\nprot: 9671\n")
    d.wait_port(PORT)
    assert d.wait_output("\n") == LISTENING.format("0.0.0.0:9669")
    d.wait_log("Server is running on 0.0.0.0:9669")
    assert "prot" not in d.log() + d.stderr and "[WARNING]" not in d.log()


def test_the_config_option_and_the_file_in_etc(host):
    fs = host.private_fs()
    fs.write(f"{fs.cwd}/config/export.yaml", "port: 9670\n")
    # (an empty --web.listen-address lets the file's port apply)
    # The default's own text is never read; spelled otherwise, it is.
    d = fs.start_daemon(["--web.listen-address=", "-c", "config/export.yaml"])
    d.wait_port(PORT)
    d.stop()
    d = fs.start_daemon(["--web.listen-address=", "-c", "./config/export.yaml"])
    d.wait_port(9670)
    d.stop()
    # The file in /etc wins over any -c.
    d = fs.start_daemon(["--web.listen-address=", "-c", "./config/export.yaml"], config="port: 9671\n")
    d.wait_port(9671)
    assert fs.read_text(CONFIG_PATH) == "port: 9671\n"


def test_the_monitor_line_every_second_and_level_warn(host):
    host.open_connections(47001)
    fs = host.private_fs()
    d = fs.start_daemon(["--web.exporter-metrics"])
    d.wait_log("当前跟踪的连接数: ")
    d.stop()

    fs.remove("/var/log/conn-tally.log")
    written = fs.run(["/bin/sh", "-c", command("printf 'log:")])
    assert written.returncode == 0, written.stderr
    d = fs.start_daemon(["--web.exporter-metrics"])
    d.wait_port(PORT)

    def scans() -> int:
        body = host.request(PORT, "/metrics").body.decode()
        return int(re.search(r"^conn_tally_monitor_scans_total (\d+)$", body, re.M)[1])
    # Ticks come once a second, or further apart on a busy machine (see "Operating notes").
    wait_until(lambda: scans() >= 3, timeout=60, interval=0.2, what="three monitor ticks")
    assert "当前跟踪的连接数" not in d.log() and "[INFO]" not in d.log()


def test_a_missing_log_directory_is_made_at_start(host):
    d = host.start_daemon([], config="log:\n  log_path: /var/log/made/here/conn-tally.log\n")
    d.wait_port(PORT)
    d.wait_log("Server is running on", path="/var/log/made/here/conn-tally.log")
    assert "Failed to write to log" not in d.stderr


def test_dual_stack_clients_counted_with_scrape_tcp6(host):
    host.open_connections(47443, count=2, kind="mapped")
    d = host.start_daemon([])
    d.wait_port(PORT)
    assert 'port="47443"' not in host.request(PORT, "/metrics").text
    d.stop()
    d = host.start_daemon(args_of(command("conn_tally --tcp.scrape-tcp6")))
    d.wait_port(PORT)
    assert 'netstat_tcp_longterm_connections_total{port="47443",tcp_version="4"} 2' in host.request(PORT,
                                                                                                   "/metrics").text


def test_each_ipv6_endpoint_is_warned_of_once_and_no_tcpv6_stops_it(host):
    conn = host.open_connections(47446, kind="ipv6")[0]
    endpoints = ["::1:47446", f"::1:{conn.client.getsockname()[1]}"]
    d = host.start_daemon(["--web.exporter-metrics"])
    d.wait_port(PORT)

    def scans() -> int:
        body = host.request(PORT, "/metrics").body.decode()
        return int(re.search(r"^conn_tally_monitor_scans_total (\d+)$", body, re.M)[1])
    wait_until(lambda: scans() >= 4, timeout=60, interval=0.2, what="four monitor ticks")
    warned = re.findall(r"^\[WARNING\] .*无效的连接地址格式: (\S+)$", d.log(), re.M)
    assert sorted(warned) == sorted(endpoints), d.log()
    d.stop()

    d = host.start_daemon(["--web.exporter-metrics", "--no-tcp.tcpv6"])
    d.wait_port(PORT)
    wait_until(lambda: scans() >= 3, timeout=60, interval=0.2, what="three monitor ticks")
    assert "无效的连接地址格式" not in d.log()


def test_the_landing_page_shows_the_files_tcp_values_not_the_options(host):
    d = host.start_daemon(["--tcp.port=47001"])
    d.wait_port(PORT)
    page = host.request(PORT, "/").text
    assert re.search(r"<td>Port</td>\s*<td>-1</td>", page), page
    assert "47001" not in page


def test_an_empty_or_comment_only_configuration_file_stops_the_start(host):
    for text in ("", "# nothing here\n\n"):
        d = host.start_daemon([], config=text)
        assert d.wait(timeout=10) == 1
        assert "解析配置文件失败: EOF" in d.stderr, d.stderr
        assert not host.port_open(PORT)
