"""Listen addresses: IPv6 literals, in brackets on the command line and bare in the
configuration file, and the IPv6 wildcard, which takes IPv4 clients as well."""

import pytest

HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'
LISTENING = "Listening and serving conn_tally on [http://{}]\n"

CASES = [
    # options, configuration file, address as the daemon shows it, addresses that answer,
    # addresses that must not
    pytest.param(["--web.listen-address=[::1]:9669"], None, "[::1]:9669", ["::1"], ["127.0.0.1"],
                 id="option-loopback"),
    pytest.param(["--web.listen-address=[::]:9669"], None, "[::]:9669", ["::1", "127.0.0.1"], [],
                 id="option-wildcard-dual-stack"),
    # An empty --web.listen-address lets the file's address and port apply.
    pytest.param(["--web.listen-address="], 'address: "::1"\nport: 9669\n', "[::1]:9669", ["::1"], ["127.0.0.1"],
                 id="file-loopback"),
]


@pytest.mark.parametrize("args, config, shown, answering, silent", CASES)
def test_listens_and_answers_on_ipv6(host, args, config, shown, answering, silent):
    d = host.start_daemon(args, config=config)
    d.wait_port(9669, addr=answering[0])
    assert d.wait_output("\n") == LISTENING.format(shown)
    for addr in answering:
        for _ in range(2):  # a new connection each time
            r = host.request(9669, "/healthz", addr=addr)
            assert (r.status, r.body) == (200, HEALTHZ), addr
    for addr in silent:
        assert not host.port_open(9669, addr)
    d.wait_log(f"Server is running on {shown}")
