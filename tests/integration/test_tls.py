"""The daemon behind a web configuration file: TLS with and without client certificates,
basic authentication on every route, the start refused for a bad file, certificates
rotated while serving, and a real Prometheus server scraping over TLS with a password.
Certificates are made by openssl for each test."""

import json
import shutil
import signal
import ssl
import subprocess
import urllib.parse
from pathlib import Path

import pytest

from harness import BACKGROUND_PREFIXES, build_request, parse_log, wait_until

WEB_DIR = "/etc/vexa-exporter/web"
WEB_CONFIG = f"{WEB_DIR}/web.yml"
# "s3cret" at bcrypt cost 4 (cheap, so that tests stay fast).
HASH = "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG"
USERS = f"basic_auth_users:\n  prometheus: {HASH}\n"
TLS = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
METRIC = "netstat_tcp_longterm_connections_total"
PROM_PORT = 9090


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def make_ca(d: Path, name: str) -> None:
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=d)


def make_signed(d: Path, name: str, ca: str, extension: str) -> None:
    """A key and a certificate for it signed by the CA `ca`."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
    (d / f"{name}.ext").write_text(extension + "\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=d)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """ca, server (for 127.0.0.1), client (from ca), foreign (from another CA), server2;
    made once for the module, read only by the tests."""
    if shutil.which("openssl") is None or shutil.which("curl") is None:
        pytest.skip("openssl and curl are needed")
    d = tmp_path_factory.mktemp("certs")
    make_ca(d, "ca")
    make_ca(d, "otherca")
    server_ext = "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth"
    make_signed(d, "server", "ca", server_ext)
    make_signed(d, "server2", "ca", server_ext)
    make_signed(d, "client", "ca", "extendedKeyUsage=clientAuth")
    make_signed(d, "foreign", "otherca", "extendedKeyUsage=clientAuth")
    return d


def start(host, certs: Path, web_config: str, args=()):
    """The daemon with `web_config` and the server's certificate, key and CA beside it."""
    files = {WEB_CONFIG: web_config}
    for name in ("server.crt", "server.key", "ca.crt"):
        files[f"{WEB_DIR}/{name}"] = (certs / name).read_bytes()
    d = host.start_daemon(["--web.config.file", WEB_CONFIG, *args], files=files)
    d.wait_port(9669)
    return d


def curl(host, certs: Path, path: str, *options: str) -> tuple[int, str, str]:
    """curl's exit status, the status line and header block, and the body."""
    r = host.run(["curl", "-sS", "--max-time", "5", "--cacert", str(certs / "ca.crt"), "-D", "-", *options,
                  f"https://127.0.0.1:9669{path}"])
    head, _, body = r.stdout.partition("\n\n")  # line ends arrive as "\n"
    return r.returncode, head, body


def status_of(head: str) -> int:
    return int(head.split(" ", 2)[1]) if head.startswith("HTTP/") else 0


# -- TLS and basic authentication ---------------------------------------------

def test_every_route_needs_the_password_over_tls(host, certs):
    d = start(host, certs, TLS + USERS + "http_server_config:\n  headers:\n    X-Frame-Options: deny\n")
    assert d.stdout.startswith("Listening and serving conn_tally on [https://0.0.0.0:9669]")
    right, wrong, nobody = ("-u", "prometheus:s3cret"), ("-u", "prometheus:s3cret!"), ("-u", "nobody:s3cret")
    cases = [
        # path, credentials, status
        ("/metrics", right, 200),
        ("/healthz", right, 200),
        ("/nope", right, 404),
        ("//metrics", right, 301),  # path-cleaning redirect
        ("/metrics", (), 401),
        ("/healthz", wrong, 401),
        ("/nope", nobody, 401),
        ("//metrics", (), 401),
        ("/", ("-H", "Authorization: Bearer abc"), 401),
    ]
    for path, credentials, want in cases:
        rc, head, body = curl(host, certs, path, *credentials)
        assert rc == 0 and status_of(head) == want, (path, credentials, rc, head)
        assert "\nX-Frame-Options: deny" in head, head
        if want == 401:
            assert "\nWWW-Authenticate: Basic" in head and body == "Unauthorized\n", head
        if path == "/metrics" and want == 200:
            assert METRIC in body
    assert d.running
    assert d.stop(signal.SIGTERM) == 0


def test_rate_limiter_runs_before_the_password_check(host, certs):
    d = start(host, certs, TLS + USERS, ["--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1h"])
    rc, head, _ = curl(host, certs, "/healthz")  # takes the one token, then fails the check
    assert status_of(head) == 401, head
    rc, head, _ = curl(host, certs, "/healthz", "-u", "prometheus:s3cret")
    assert status_of(head) == 429, head
    assert d.stop(signal.SIGTERM) == 0


def test_basic_auth_without_tls_keeps_plain_http(host, certs):
    d = start(host, certs, USERS)
    assert host.request(9669, "/healthz").status == 401
    r = host.request(9669, "/healthz", headers={"Authorization": "Basic cHJvbWV0aGV1czpzM2NyZXQ="})
    assert r.status == 200, r.raw
    assert d.stop(signal.SIGTERM) == 0


PLAIN_ON_TLS = b"Client sent an HTTP request to an HTTPS server.\n"


def test_plain_http_on_the_tls_port_gets_400_and_tls_goes_on(host, certs):
    d = start(host, certs, TLS)
    d.wait_started_and_quiet()
    log_before = d.log()
    for request in (build_request("GET", "/healthz"),
                    b"POST /metrics HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
                    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 50):
        client = host.http_client(9669)
        client.send(request)
        data = client.read_until_closed(timeout=5)
        client.close()
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data
        assert b"\r\nConnection: close" in head and body == PLAIN_ON_TLS, data
    rc, head, _ = curl(host, certs, "/healthz")
    assert rc == 0 and status_of(head) == 200
    assert d.running
    # No line per such request; the monitor's own lines (a tick stretched on a busy
    # machine) may come at any time.
    log = d.log()
    assert log.startswith(log_before)
    assert [r for r in parse_log(log[len(log_before):]) if not r.message.startswith(BACKGROUND_PREFIXES)] == []


CLIENT_AUTH = [
    # client_auth_type, accepted: without a certificate, with one from the CA, with a foreign one
    ("NoClientCert", True, True, True),
    ("RequestClientCert", True, True, True),
    ("RequireAnyClientCert", False, True, True),
    ("VerifyClientCertIfGiven", True, True, False),
    ("RequireAndVerifyClientCert", False, True, False),
]


@pytest.mark.parametrize("auth_type, bare, ours, foreign", CLIENT_AUTH)
def test_client_certificates(host, certs, auth_type, bare, ours, foreign):
    ca = "  client_ca_file: ca.crt\n" if "Verify" in auth_type else ""
    d = start(host, certs, TLS + f"  client_auth_type: {auth_type}\n" + ca)
    for accepted, options in [(bare, ()),
                              (ours, ("--cert", str(certs / "client.crt"), "--key", str(certs / "client.key"))),
                              (foreign, ("--cert", str(certs / "foreign.crt"), "--key", str(certs / "foreign.key")))]:
        rc, head, _ = curl(host, certs, "/healthz", *options)
        assert (rc == 0 and status_of(head) == 200) == accepted, (auth_type, options, rc, head)
    assert d.running


@pytest.mark.parametrize("auth_type, bare", [("RequireAndVerifyClientCert", False), ("VerifyClientCertIfGiven", True)])
def test_verifying_without_a_ca_trusts_the_system_store(host, certs, tmp_path, auth_type, bare):
    """No client CA named: client certificates are verified against the system's trust
    store, for which the test's CA stands in (SSL_CERT_FILE; SSL_CERT_DIR an empty
    directory, so that nothing of the real store counts)."""
    make_ca(tmp_path, "stranger")  # self-signed
    files = {WEB_CONFIG: TLS + f"  client_auth_type: {auth_type}\n", "/etc/vexa-exporter/store/ca.crt":
             (certs / "ca.crt").read_bytes()}
    for name in ("server.crt", "server.key"):
        files[f"{WEB_DIR}/{name}"] = (certs / name).read_bytes()
    d = host.start_daemon(["--web.config.file", WEB_CONFIG], files=files,
                          env={"SSL_CERT_FILE": "/etc/vexa-exporter/store/ca.crt", "SSL_CERT_DIR": WEB_DIR})
    d.wait_port(9669)
    cases = [
        # client certificate and key, accepted
        ((certs / "client.crt", certs / "client.key"), True),
        ((tmp_path / "stranger.crt", tmp_path / "stranger.key"), False),
        ((certs / "foreign.crt", certs / "foreign.key"), False),
        (None, bare),
    ]
    for pair, accepted in cases:
        options = ("--cert", str(pair[0]), "--key", str(pair[1])) if pair else ()
        rc, head, _ = curl(host, certs, "/healthz", *options)
        if accepted:
            assert rc == 0 and status_of(head) == 200, (pair, rc, head)
        else:
            assert rc != 0 and status_of(head) == 0, (pair, rc, head)  # refused in the handshake
    assert d.running
    assert d.stop(signal.SIGTERM) == 0


# -- the start refused ---------------------------------------------------------

BAD_CONFIGS = [
    # web configuration (None: no file), a part of the reason on standard error
    pytest.param(None, "open /etc/vexa-exporter/web/web.yml: No such file or directory", id="missing"),
    pytest.param("tls_server_config: [", "yaml: line 2:", id="bad-yaml"),
    pytest.param("tls_config: {}\n", 'line 1: unknown key "tls_config"', id="unknown-key"),
    pytest.param(TLS + "  certificate: x\n", 'unknown key "certificate" in tls_server_config', id="unknown-tls-key"),
    pytest.param("tls_server_config:\n  cert_file: server.crt\n", "tls_server_config needs key_file", id="no-key"),
    pytest.param("tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n",
                 "open /etc/vexa-exporter/web/none.crt: No such file or directory", id="missing-cert"),
    pytest.param("tls_server_config:\n  cert_file: server.crt\n  key_file: ca.crt\n",
                 'key_file "/etc/vexa-exporter/web/ca.crt"', id="not-a-key"),
    pytest.param("tls_server_config:\n  cert_file: ca.crt\n  key_file: server.key\n",
                 "key values mismatch", id="key-of-another-cert"),
    pytest.param(TLS + "  min_version: TLS14\n", 'unknown min_version "TLS14"', id="unknown-version"),
    pytest.param(TLS + "  client_auth_type: Sometimes\n", 'unknown client_auth_type "Sometimes"',
                 id="unknown-client-auth"),
    pytest.param(TLS + "  cipher_suites: [TLS_FAKE_WITH_NOTHING]\n", 'unknown cipher suite "TLS_FAKE_WITH_NOTHING"',
                 id="unknown-cipher"),
    pytest.param("basic_auth_users:\n  u: plaintext\n", 'the hash of user "u" is not bcrypt', id="not-bcrypt"),
    pytest.param("http_server_config:\n  headers:\n    Content-Length: '3'\n",
                 'header "Content-Length" cannot be configured', id="owned-header"),
    pytest.param("http_server_config:\n  headers:\n    Set-Cookie: a=b\n",
                 'header "Set-Cookie" cannot be configured', id="cookie-header"),
    pytest.param("http_server_config:\n  headers:\n    X-Frame-Options: allowall\n",
                 'invalid value "allowall" for header "X-Frame-Options"', id="header-value"),
    pytest.param(TLS + "  min_version: TLS10\n", "min_version: TLS 1.0 and 1.1 cannot be served", id="tls10"),
    pytest.param(TLS + "  min_version: TLS11\n  max_version: TLS12\n", "min_version: TLS 1.0 and 1.1 cannot be served",
                 id="tls11"),
    pytest.param(TLS + "  cert: inline\n", "cert_file and cert cannot both be given", id="file-and-inline"),
    pytest.param(TLS + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n",
                 "client_allowed_sans needs a client_auth_type that verifies certificates", id="sans-without-verify"),
    pytest.param("rate_limit:\n  interval: 1s\n", "rate_limit needs a burst of at least 1", id="rate-limit-burst"),
    pytest.param(TLS + "  client_ca_file: ca.crt\n",
                 "client_ca_file is set but client_auth_type is NoClientCert (the default), so no client is asked "
                 "for a certificate", id="ca-without-client-auth-type"),
    pytest.param(TLS + "  client_auth_type: NoClientCert\n  client_ca_file: ca.crt\n",
                 "client_ca_file is set but client_auth_type is NoClientCert, so", id="ca-with-no-client-cert"),
]


@pytest.mark.parametrize("config, reason", BAD_CONFIGS)
def test_bad_web_config_ends_the_start(host, certs, config, reason):
    files = {f"{WEB_DIR}/{name}": (certs / name).read_bytes() for name in ("server.crt", "server.key", "ca.crt")}
    if config is not None:
        files[WEB_CONFIG] = config
    d = host.start_daemon(["--web.config.file", WEB_CONFIG], files=files)
    assert d.wait(timeout=5) == 1
    assert d.stdout == ""  # before the listening line
    error = d.stderr.splitlines()[-1]
    assert reason in error, d.stderr
    assert not host.port_open(9669)


# -- rotation ------------------------------------------------------------------

def served_certificate(host) -> bytes:
    """The DER certificate a new TLS connection to the daemon presents."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    sock = host.connect(9669)
    with context.wrap_socket(sock) as tls:
        return tls.getpeercert(binary_form=True)


def der(path: Path) -> bytes:
    return ssl.PEM_cert_to_DER_cert(path.read_text())


def test_certificates_rotate_while_serving(host, certs):
    d = start(host, certs, TLS)
    fs = d.fs
    assert served_certificate(host) == der(certs / "server.crt")
    kept = host.http_client(9669)  # a connection opened before the change keeps its session

    fs.write(f"{WEB_DIR}/server.crt", (certs / "server2.crt").read_bytes())
    fs.write(f"{WEB_DIR}/server.key", (certs / "server2.key").read_bytes())
    wait_until(lambda: served_certificate(host) == der(certs / "server2.crt"), timeout=3, interval=0.2,
               what="the new certificate")

    # A file gone bad keeps the last good pair, says why once, and serving goes on.
    fs.write(f"{WEB_DIR}/server.key", b"garbage\n")
    log = d.wait_log('reload failed, the last good settings stay: key_file "/etc/vexa-exporter/web/server.key"')
    assert "[ERROR]" in next(line for line in log.splitlines() if "reload failed" in line)
    assert served_certificate(host) == der(certs / "server2.crt")
    assert d.running
    kept.close()
    assert d.stop(signal.SIGTERM) == 0


# -- Prometheus ----------------------------------------------------------------

def test_prometheus_scrapes_over_tls_with_a_password(host, certs, tmp_path):
    prometheus = shutil.which("/usr/bin/prometheus")
    if prometheus is None:
        pytest.skip("prometheus is not installed")
    host.open_connections(47001, count=2)
    d = start(host, certs, TLS + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n" + USERS)

    host.start_prometheus(prometheus, (
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: conn_tally\n    scheme: https\n"
        "    basic_auth:\n      username: prometheus\n      password: s3cret\n"
        f"    tls_config:\n      ca_file: {certs / 'ca.crt'}\n"
        f"      cert_file: {certs / 'client.crt'}\n      key_file: {certs / 'client.key'}\n"
        "    static_configs:\n      - targets: ['127.0.0.1:9669']\n"), tmp_path, PROM_PORT)

    def query(expr: str) -> list:
        r = host.request(PROM_PORT, "/api/v1/query?query=" + urllib.parse.quote(expr, safe=""))
        assert r.status == 200, r.raw
        return json.loads(r.body)["data"]["result"]

    def sample(expr: str):
        result = query(expr)
        return result[0]["value"][1] if result else None

    assert wait_until(lambda: sample(f'{METRIC}{{port="47001"}}'), timeout=20, interval=0.2,
                      what="a first sample in Prometheus") == "2"
    assert sample('up{job="conn_tally"}') == "1"
    assert d.running
