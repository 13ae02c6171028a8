"""The web configuration while the daemon runs: files rewritten in place (caught empty or
cut short, rotated, made bad), users removed under kept-alive connections, wrong passwords
in a flood, encrypted keys, the TLS defaults and the rest of the file's format, checked
with openssl s_client and curl. The watcher looks at the files about once a second, so
each change is given a few seconds to apply."""

import base64
import os
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import HttpClient, wait_until
from test_tls import (HASH, TLS, USERS, WEB_CONFIG, WEB_DIR, certs, curl, der, make_signed, openssl,  # noqa: F401
                      served_certificate, start, status_of)

# "s3cret" at cost 10: a check that misses the cache takes tens of milliseconds.
HASH10 = "$2b$10$2U70jb.myZuggQ1GqfaNU.f5h/n1d8XcdOjP/1TiZZKOgsaTVvu9G"
RIGHT = "Basic " + base64.b64encode(b"prometheus:s3cret").decode()
OTHER = "Basic " + base64.b64encode(b"other:s3cret").decode()
RELOAD = 10.0  # seconds a change may take to apply (about one on an idle machine)
CHECKS = 2.5  # seconds in which the watcher looks at the files about twice


def other_user(hash_: str = HASH) -> str:
    return f"  other: {hash_}\n"


def status_on(client, path="/metrics", authorization=None) -> int:
    """The status of one request on a kept-alive connection."""
    lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1"] + ([f"Authorization: {authorization}"] if authorization else [])
    client.send(("\r\n".join(lines) + "\r\n\r\n").encode())
    return client.read_response(timeout=5).status


def plain_status(host, authorization=None) -> int:
    return host.request(9669, "/metrics", headers={"Authorization": authorization} if authorization else None).status

def send_wrong_passwords(client, n: int, stop, lock, busy: dict) -> None:
    """Wrong passwords on one kept-alive connection until `stop` (at most 10,000), each 503
    counted in busy["503"]; then closes the connection."""
    i = 0
    while not stop.is_set() and i < 10000:
        i += 1
        wrong = "Basic " + base64.b64encode(f"prometheus:wrong{n}-{i}".encode()).decode()
        try:
            status = status_on(client, "/metrics", wrong)
        except Exception:
            break
        if status == 503:
            with lock:
                busy["503"] += 1
    client.close()



# -- never less protection by accident ------------------------------------------

@pytest.mark.parametrize("caught", [
    pytest.param(b"", id="empty"),
    pytest.param(b"basic_auth_users:\n", id="cut-after-key"),
    pytest.param(b"basic_auth_users:\n  prom", id="cut-in-a-name"),
])
def test_a_file_caught_mid_write_never_opens_the_endpoint(host, certs, caught):
    d = start(host, certs, USERS)
    assert plain_status(host) == 401
    d.fs.write(WEB_CONFIG, caught)
    d.wait_log("web config reload failed, the last good settings stay", timeout=RELOAD)
    # A few more checks of the unchanged file pass meanwhile (about one a second).
    time.sleep(CHECKS)
    assert plain_status(host) == 401
    assert plain_status(host, RIGHT) == 200  # the last good users stay
    log = d.log()
    assert log.count("reload failed") == 1, log  # once, not per request or per check

    # Mended, with a user added: the new file applies.
    d.fs.write(WEB_CONFIG, USERS + other_user())
    wait_until(lambda: plain_status(host, OTHER) == 200, timeout=RELOAD, interval=0.2, what="the new user")
    assert plain_status(host) == 401
    assert "reloaded" in d.log()
    assert d.stop(signal.SIGTERM) == 0


def test_tls_cannot_be_added_or_removed_by_a_reload(host, certs):
    d = start(host, certs, TLS + USERS)
    d.fs.write(WEB_CONFIG, USERS)  # TLS removed
    d.wait_log("tls_server_config was removed; the port keeps speaking TLS until a restart", timeout=RELOAD)
    rc, head, _ = curl(host, certs, "/healthz", "-u", "prometheus:s3cret")
    assert rc == 0 and status_of(head) == 200, head
    assert d.stop(signal.SIGTERM) == 0


def test_a_removed_user_is_refused_on_its_kept_alive_connection(host, certs):
    d = start(host, certs, USERS + other_user())
    client = host.http_client(9669)
    assert status_on(client, authorization=OTHER) == 200
    assert status_on(client, authorization=OTHER) == 200  # the same connection, kept alive
    d.fs.write(WEB_CONFIG, USERS)
    deadline = time.monotonic() + RELOAD
    status = 200
    while status == 200 and time.monotonic() < deadline:
        time.sleep(0.2)
        status = status_on(client, authorization=OTHER)
    assert status == 401
    assert status_on(client, authorization=RIGHT) == 200  # the connection itself goes on
    client.close()
    assert d.stop(signal.SIGTERM) == 0


def test_a_changed_hash_is_checked_again_on_a_kept_alive_tls_connection(host, certs):
    """Requests on one TLS connection; the hash changes between them."""
    d = start(host, certs, TLS + USERS)
    new_hash = "$2b$04$cVI4B0XXm4LbW3m.ellTceTeBSEOX8MDbkSpdQhMiDjCO/RYRsp16"  # of "n3w"
    context = ssl.create_default_context(cafile=str(certs / "ca.crt"))
    client = HttpClient(context.wrap_socket(host.connect(9669), server_hostname="127.0.0.1"))
    assert status_on(client, "/healthz", RIGHT) == 200
    d.fs.write(WEB_CONFIG, TLS + f"basic_auth_users:\n  prometheus: {new_hash}\n")
    status = wait_until(lambda: (s := status_on(client, "/healthz", RIGHT)) != 200 and s, timeout=RELOAD,
                        interval=0.2, what="the old password refused")
    assert status == 401
    # The same connection goes on with the new password.
    assert status_on(client, "/healthz", "Basic " + base64.b64encode(b"prometheus:n3w").decode()) == 200
    client.close()
    assert d.running
    assert d.stop(signal.SIGTERM) == 0


# -- certificates and keys --------------------------------------------------------

def test_a_rotation_half_done_keeps_serving_the_old_pair(host, certs):
    d = start(host, certs, TLS)
    fs = d.fs
    fs.write(f"{WEB_DIR}/server.crt", (certs / "server2.crt").read_bytes())  # the key still the old one
    d.wait_log("key values mismatch", timeout=RELOAD)
    assert served_certificate(host) == der(certs / "server.crt")
    fs.write(f"{WEB_DIR}/server.key", (certs / "server2.key").read_bytes())
    wait_until(lambda: served_certificate(host) == der(certs / "server2.crt"), timeout=RELOAD, interval=0.2,
               what="the new pair")
    assert d.stop(signal.SIGTERM) == 0


def test_a_fifo_in_place_of_the_certificate_holds_up_nothing(host, certs):
    """The certificate replaced by a FIFO that nobody writes: a reload error, not a watcher
    waiting for a writer for ever; once the file is back the next change applies, and the
    stop is prompt."""
    d = start(host, certs, TLS + USERS)
    fs = d.fs
    crt = f"{WEB_DIR}/server.crt"
    fs.remove(crt)
    assert fs.run(["mkfifo", crt]).returncode == 0
    d.wait_log(f"web config reload failed, the last good settings stay: read {crt}: a FIFO, not a regular file",
               timeout=RELOAD)
    assert curl(host, certs, "/healthz", "-u", "prometheus:s3cret")[1].startswith("HTTP/1.1 200")
    fs.remove(crt)
    fs.write(crt, (certs / "server.crt").read_bytes())
    new_hash = "$2b$04$cVI4B0XXm4LbW3m.ellTceTeBSEOX8MDbkSpdQhMiDjCO/RYRsp16"  # of "n3w"
    fs.write(WEB_CONFIG, TLS + f"basic_auth_users:\n  prometheus: {new_hash}\n")
    wait_until(lambda: status_of(curl(host, certs, "/healthz", "-u", "prometheus:n3w")[1]) == 200, timeout=RELOAD,
               interval=0.2, what="the new password")
    assert status_of(curl(host, certs, "/healthz", "-u", "prometheus:s3cret")[1]) == 401
    began = time.monotonic()
    assert d.stop(signal.SIGTERM, timeout=5) == 0
    assert time.monotonic() - began < 2


def encrypted_key(certs: Path) -> bytes:
    out = certs / "server.enc.key"
    if not out.exists():
        openssl("pkey", "-in", "server.key", "-aes128", "-passout", "pass:secret", "-out", out.name, cwd=certs)
    return out.read_bytes()


def test_an_encrypted_key_is_refused_and_nothing_prompts(host, certs):
    files = {f"{WEB_DIR}/{n}": (certs / n).read_bytes() for n in ("server.crt", "ca.crt")}
    files[f"{WEB_DIR}/server.key"] = encrypted_key(certs)
    files[WEB_CONFIG] = TLS
    d = host.start_daemon(["--web.config.file", WEB_CONFIG], files=files)
    assert d.wait(timeout=5) == 1
    assert "the private key is encrypted" in d.stderr.splitlines()[-1], d.stderr
    assert "pass phrase" not in d.stdout

    # On a reload: refused, the last good key stays.
    d = start(host, certs, TLS)
    d.fs.write(f"{WEB_DIR}/server.key", encrypted_key(certs))
    d.wait_log("the private key is encrypted", timeout=RELOAD)
    rc, head, _ = curl(host, certs, "/healthz")
    assert rc == 0 and status_of(head) == 200
    assert d.stop(signal.SIGTERM) == 0


def test_a_certificate_near_its_end_is_warned(host, certs):
    d = start(host, certs, TLS)  # the test certificates are valid for two days
    line = next(l for l in d.wait_log("expires in 1 day, at").splitlines() if "expires in" in l)
    assert "[WARNING]" in line, line
    assert d.stop(signal.SIGTERM) == 0


# -- TLS defaults and the format ----------------------------------------------------

@pytest.fixture(scope="module")
def rsa_certs(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed")
    d = tmp_path_factory.mktemp("rsa")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "server.key", "-out", "server.crt", cwd=d)
    shutil.copy(d / "server.crt", d / "ca.crt")
    return d


def s_client(host, *options: str) -> subprocess.CompletedProcess:
    """openssl s_client against the daemon, with nothing to send."""
    return host.run(["sh", "-c", 'exec openssl s_client -connect 127.0.0.1:9669 "$@" </dev/null', "s_client", *options],
                    timeout=10)


def handshake(host, *options: str) -> bool:
    r = s_client(host, "-brief", *options)
    return r.returncode == 0 and "CONNECTION ESTABLISHED" in (r.stderr + r.stdout)


def test_tls12_offers_forward_secrecy_with_aead_only(host, rsa_certs):
    d = start(host, rsa_certs, TLS)
    cases = [
        ("AES128-SHA", False),                    # static RSA key exchange
        ("AES128-GCM-SHA256", False),             # static RSA, AEAD
        ("ECDHE-RSA-AES128-SHA", False),          # CBC with SHA-1
        ("ECDHE-RSA-AES128-GCM-SHA256", True),
        ("ECDHE-RSA-CHACHA20-POLY1305", True),
    ]
    for cipher, accepted in cases:
        assert handshake(host, "-tls1_2", "-cipher", cipher) == accepted, cipher
    assert handshake(host, "-tls1_3")
    assert d.stop(signal.SIGTERM) == 0

    # Named suites from the secure list are honoured; TLS 1.3 names are ignored.
    d = start(host, rsa_certs, TLS + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, TLS_AES_128_GCM_SHA256]\n")
    assert handshake(host, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA")
    assert not handshake(host, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256")
    assert handshake(host, "-tls1_3")
    assert d.stop(signal.SIGTERM) == 0


# -- the TLS policy is fixed at start ----------------------------------------------

STRICT = TLS + ("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n")
NO_CERT = "no-cert"  # probes: a client without a certificate is refused
CBC = "cbc"          # a TLS 1.2 suite not offered at start stays refused
TLS12 = "tls12"      # TLS 1.2 stays refused


@pytest.mark.parametrize("initial, changed, reason, probe", [
    pytest.param(STRICT, STRICT.replace("  client_auth_type: RequireAndVerifyClientCert\n", ""),
                 "client_ca_file is set but client_auth_type is NoClientCert (the default)", NO_CERT,
                 id="client-auth-line-lost"),
    pytest.param(STRICT, STRICT.replace("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n", ""),
                 "client_auth_type changed from RequireAndVerifyClientCert to NoClientCert", NO_CERT,
                 id="client-auth-and-ca-lines-lost"),
    pytest.param(STRICT, STRICT.replace("RequireAndVerifyClientCert", "RequestClientCert"),
                 "client_auth_type changed from RequireAndVerifyClientCert to RequestClientCert", NO_CERT,
                 id="request-only"),
    pytest.param(STRICT, STRICT.replace("RequireAndVerifyClientCert", "VerifyClientCertIfGiven"),
                 "client_auth_type changed", NO_CERT, id="verify-if-given"),
    pytest.param(STRICT, STRICT.replace("AES_128_GCM_SHA256]", "AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA]"),
                 'cipher_suites gained "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"', CBC, id="cipher-added"),
    pytest.param(TLS + "  min_version: TLS13\n", TLS + "  min_version: TLS12\n",
                 "min_version was lowered from TLS13 to TLS12", TLS12, id="min-version-lowered"),
])
def test_a_reload_never_weakens_tls(host, certs, initial, changed, reason, probe):
    """A file that would make handshakes check less is refused like a bad file: the
    running settings stay, the reason is logged once."""
    d = start(host, certs, initial)

    def still_protected():
        if probe == NO_CERT:
            rc, head, _ = curl(host, certs, "/healthz")
            return status_of(head) != 200
        if probe == CBC:
            return not handshake(host, "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-cert", str(certs / "client.crt"),
                                 "-key", str(certs / "client.key"))
        return not handshake(host, "-tls1_2")

    assert still_protected()
    d.fs.write(WEB_CONFIG, changed)
    d.wait_log(reason, timeout=RELOAD)
    assert still_protected()
    if probe == NO_CERT:  # what the file allows goes on working
        rc, head, _ = curl(host, certs, "/healthz", "--cert", str(certs / "client.crt"), "--key", str(certs / "client.key"))
        assert rc == 0 and status_of(head) == 200, head
    assert d.log().count(reason) == 1
    assert d.running
    assert d.stop(signal.SIGTERM) == 0


def test_closed_sessions_are_not_kept_on_the_server(host, certs, tmp_path):
    """No server-side session cache: a TLS 1.2 session without a ticket is given no session
    ID (nothing is kept to resume it by); with a ticket, which the client holds, a client
    still resumes."""
    d = start(host, certs, TLS + "  client_auth_type: RequireAnyClientCert\n")
    cert = ("-cert", str(certs / "client.crt"), "-key", str(certs / "client.key"))

    def session_id(r) -> str:
        lines = [line.split(":", 1)[1].strip() for line in r.stdout.splitlines() if line.strip().startswith("Session-ID:")]
        assert len(lines) == 1, r.stdout
        return lines[0]

    for _ in range(3):
        r = s_client(host, "-tls1_2", "-no_ticket", *cert)
        assert r.returncode == 0 and "\nNew," in r.stdout, r.stdout + r.stderr
        assert session_id(r) == "", r.stdout

    session = tmp_path / "ticket.pem"
    first = s_client(host, "-tls1_2", *cert, "-sess_out", str(session))
    assert first.returncode == 0 and "TLS session ticket:" in first.stdout, first.stdout
    again = s_client(host, "-tls1_2", *cert, "-sess_in", str(session))
    assert "\nReused," in again.stdout, again.stdout
    assert d.stop(signal.SIGTERM) == 0


@pytest.fixture(scope="module")
def chain(certs):
    """An intermediate CA under ca, and two client certificates it signed: leaf (SAN
    DNS:scraper.example) and leaf2 (SAN DNS:other.example)."""
    if not (certs / "leaf2.crt").exists():
        make_signed(certs, "inter", "ca", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign")
        make_signed(certs, "leaf", "inter", "extendedKeyUsage=clientAuth\nsubjectAltName=DNS:scraper.example")
        make_signed(certs, "leaf2", "inter", "extendedKeyUsage=clientAuth\nsubjectAltName=DNS:other.example")
        for name in ("leaf", "leaf2"):
            (certs / f"{name}.chain").write_bytes((certs / f"{name}.crt").read_bytes() + (certs / "inter.crt").read_bytes())
    return certs


def start_with(host, certs: Path, web_config: str, names=("server.crt", "server.key", "ca.crt")):
    files = {WEB_CONFIG: web_config, **{f"{WEB_DIR}/{n}": (certs / n).read_bytes() for n in names}}
    d = host.start_daemon(["--web.config.file", WEB_CONFIG], files=files)
    d.wait_port(9669)
    return d


def test_client_ca_names_are_sent_and_an_intermediate_alone_is_trusted(host, chain):
    d = start_with(host, chain, TLS + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: inter.crt\n",
                   ("server.crt", "server.key", "inter.crt"))
    r = s_client(host, "-cert", str(chain / "leaf.crt"), "-key", str(chain / "leaf.key"))
    assert "Acceptable client certificate CA names" in r.stdout and "CN = inter" in r.stdout, r.stdout
    rc, head, _ = curl(host, chain, "/healthz", "--cert", str(chain / "leaf.crt"), "--key", str(chain / "leaf.key"))
    assert rc == 0 and status_of(head) == 200, head
    rc, head, _ = curl(host, chain, "/healthz", "--cert", str(chain / "client.crt"), "--key", str(chain / "client.key"))
    assert status_of(head) != 200  # signed by the root, not by the intermediate named
    assert d.stop(signal.SIGTERM) == 0


def test_client_allowed_sans(host, chain):
    d = start(host, chain, TLS + "  client_auth_type: RequireClientCert\n  client_ca_file: ca.crt\n")
    assert d.stop(signal.SIGTERM) == 0  # the alias; a CA file with a type that does not verify

    d = start(host, chain, TLS + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                                 "  client_allowed_sans: [scraper.example, 10.9.9.9]\n")
    for cert, key, accepted in [("leaf.chain", "leaf.key", True), ("leaf2.chain", "leaf2.key", False),
                                ("client.crt", "client.key", False)]:  # the last with no SAN at all
        rc, head, _ = curl(host, chain, "/healthz", "--cert", str(chain / cert), "--key", str(chain / key))
        assert (rc == 0 and status_of(head) == 200) == accepted, (cert, rc, head)
    assert d.stop(signal.SIGTERM) == 0


def indent(pem: bytes) -> str:
    return "".join("    " + line + "\n" for line in pem.decode().splitlines())


def test_inline_pem_http2_and_rate_limit(host, certs):
    cfg = ("tls_server_config:\n  cert: |\n" + indent((certs / "server.crt").read_bytes()) +
           "  key: |\n" + indent((certs / "server.key").read_bytes()) +
           "http_server_config:\n  http2: true\n"
           "rate_limit:\n  interval: 1h\n  burst: 2\n")
    d = host.start_daemon(["--web.config.file", WEB_CONFIG], files={WEB_CONFIG: cfg})
    d.wait_port(9669)
    assert "HTTP/2 is not served" in d.wait_log("HTTP/2 is not served")
    statuses = [status_of(curl(host, certs, "/healthz")[1]) for _ in range(3)]
    assert statuses == [200, 200, 429], statuses
    assert d.stop(signal.SIGTERM) == 0

    d = host.start_daemon(["--web.config.file", WEB_CONFIG, "--use_ratelimit"], files={WEB_CONFIG: cfg})
    assert d.wait(timeout=5) == 1
    assert "rate_limit in the web config file and --use_ratelimit cannot both be given" in d.stderr


# -- wrong passwords in a flood ------------------------------------------------------------

def test_wrong_passwords_do_not_starve_a_scraper(host, certs):
    """40 connections send wrong passwords (each a new one, so none is cached) while the
    file changes; a scraper whose password was checked once is answered from the cache."""
    d = start(host, certs, f"basic_auth_users:\n  prometheus: {HASH10}\n")
    assert plain_status(host, RIGHT) == 200  # checked once, then cached
    stop = threading.Event()
    busy = {"401": 0, "503": 0, "other": 0}
    lock = threading.Lock()

    def flood(n: int):
        try:
            client = host.http_client(9669, timeout=15)
        except OSError:
            return
        i = 0
        while not stop.is_set() and i < 10000:
            i += 1
            wrong = "Basic " + base64.b64encode(f"prometheus:wrong{n}-{i}".encode()).decode()
            try:
                status = status_on(client, "/metrics", wrong)
            except Exception:
                break
            with lock:
                busy[str(status) if str(status) in busy else "other"] += 1
        client.close()

    threads = [threading.Thread(target=flood, args=(n,), daemon=True) for n in range(40)]
    for t in threads:
        t.start()
    slowest = 0.0
    try:
        for i in range(6):
            time.sleep(0.5)
            if i in (1, 3):
                d.fs.write(WEB_CONFIG, f"basic_auth_users:\n  prometheus: {HASH10}\n  u{i}: {HASH10}\n")
            began = time.monotonic()
            assert plain_status(host, RIGHT) == 200
            slowest = max(slowest, time.monotonic() - began)
    finally:
        stop.set()
        for t in threads:
            t.join(20)
    assert slowest < 1.0, slowest
    assert busy["503"] > 0 and busy["other"] == 0, busy  # the queue is bounded
    assert d.running
    assert d.stop(signal.SIGTERM) == 0


def test_a_scraper_not_yet_cached_gets_its_turn_in_a_flood(host, certs):
    """Right after a start nothing is cached: while one client floods wrong passwords (the
    queue of checks full for it), a scraper at another address still has its password
    checked and gets 200, not 503."""
    d = start(host, certs, f"basic_auth_users:\n  prometheus: {HASH10}\n")
    stop = threading.Event()
    busy = {"503": 0}
    lock = threading.Lock()

    def flood(n: int):
        try:
            client = host.http_client(9669, timeout=15)
        except OSError:
            return
        send_wrong_passwords(client, n, stop, lock, busy)

    threads = [threading.Thread(target=flood, args=(n,), daemon=True) for n in range(40)]
    for t in threads:
        t.start()
    try:
        wait_until(lambda: busy["503"] > 20, timeout=10, interval=0.05, what="the flood to fill its share")
        for user in ("prometheus", "other"):  # each a check nothing cached answers
            sock = host.socket()
            sock.settimeout(15)
            sock.bind(("127.0.0.2", 0))
            sock.connect(("127.0.0.1", 9669))
            client = HttpClient(sock)
            authorization = "Basic " + base64.b64encode(f"{user}:s3cret".encode()).decode()
            assert status_on(client, "/metrics", authorization) == (200 if user == "prometheus" else 401)
            client.close()
    finally:
        stop.set()
        for t in threads:
            t.join(20)
    assert d.running
    assert d.stop(signal.SIGTERM) == 0


def test_one_link_local_host_holds_one_share_of_the_checks(host, certs):
    """One host on the link floods wrong passwords from five link-local addresses (each
    written with its interface, "fe80::a%ll0"): they are one client, an IPv6 /64, so the
    flood holds one client's share of the waiting checks and a scraper elsewhere, with
    nothing cached, still has its password checked."""
    ip = shutil.which("ip")
    if ip is None:
        pytest.skip("ip (iproute2) is needed")
    for argv in (["link", "add", "ll0", "type", "veth", "peer", "name", "ll1"], ["link", "set", "ll0", "up"],
                 ["link", "set", "ll1", "up"],
                 *(["addr", "add", f"fe80::{n}/64", "dev", "ll0", "nodad"] for n in ("1", "a", "b", "c", "d", "e"))):
        r = host.run([ip, *argv])
        if r.returncode != 0:
            pytest.skip(f"ip {' '.join(argv)}: {r.stderr.strip()}")
    index = int(host.run([ip, "-o", "link", "show", "ll0"]).stdout.split(":", 1)[0])
    d = start(host, certs, f"basic_auth_users:\n  prometheus: {HASH10}\n", ["--web.listen-address=[::]:9669"])
    stop = threading.Event()
    busy = {"503": 0}
    lock = threading.Lock()

    def flood(n: int):
        try:
            sock = host.socket(socket.AF_INET6)
            sock.settimeout(15)
            sock.bind((f"fe80::{'abcde'[n % 5]}", 0, 0, index))
            sock.connect(("fe80::1", 9669, 0, index))
        except OSError:
            return
        client = HttpClient(sock)
        send_wrong_passwords(client, n, stop, lock, busy)

    threads = [threading.Thread(target=flood, args=(n,), daemon=True) for n in range(40)]
    for t in threads:
        t.start()
    try:
        wait_until(lambda: busy["503"] > 20, timeout=10, interval=0.05, what="the flood to fill its share")
        sock = host.socket(socket.AF_INET6)
        sock.settimeout(15)
        sock.connect(("::1", 9669))
        client = HttpClient(sock)
        assert status_on(client, "/metrics", RIGHT) == 200
        client.close()
    finally:
        stop.set()
        for t in threads:
            t.join(20)
    assert d.running
    assert d.stop(signal.SIGTERM) == 0


def daemon_cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_shutdown_does_not_wait_for_a_hash(host, certs):
    """A check of a very high cost (seconds of CPU) is being computed when SIGTERM comes:
    the daemon exits without waiting for it."""
    slow = HASH.replace("$2b$04$", "$2b$18$")
    d = start(host, certs, f"basic_auth_users:\n  prometheus: {slow}\n")
    client = host.http_client(9669, timeout=30)
    client.send(b"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: " + RIGHT.encode() + b"\r\n\r\n")
    before = daemon_cpu_seconds(d.pid)
    wait_until(lambda: daemon_cpu_seconds(d.pid) - before > 0.3, timeout=20, interval=0.05,
               what="the hash to be computed")
    began = time.monotonic()
    assert d.stop(signal.SIGTERM, timeout=10) == 0
    assert time.monotonic() - began < 5
    client.close()


# -- a real Prometheus through a rotation --------------------------------------------------

def test_prometheus_scrapes_through_a_rotation_and_a_user_added(host, certs, tmp_path):
    import json
    import urllib.parse
    prometheus = shutil.which("/usr/bin/prometheus")
    if prometheus is None:
        pytest.skip("prometheus is not installed")
    d = start(host, certs, TLS + USERS)
    host.start_prometheus(prometheus, (
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: conn_tally\n    scheme: https\n"
        "    basic_auth:\n      username: prometheus\n      password: s3cret\n"
        f"    tls_config:\n      ca_file: {certs / 'ca.crt'}\n"
        "    static_configs:\n      - targets: ['127.0.0.1:9669']\n"), tmp_path, 9090)

    def sample(expr: str):
        r = host.request(9090, "/api/v1/query?query=" + urllib.parse.quote(expr, safe=""))
        assert r.status == 200, r.raw
        result = json.loads(r.body)["data"]["result"]
        return result[0]["value"][1] if result else None

    wait_until(lambda: sample('up{job="conn_tally"}') == "1", timeout=20, interval=0.2, what="a first scrape")
    began = time.monotonic()
    fs = d.fs
    fs.write(f"{WEB_DIR}/server.crt", (certs / "server2.crt").read_bytes())
    fs.write(f"{WEB_DIR}/server.key", (certs / "server2.key").read_bytes())
    wait_until(lambda: served_certificate(host) == der(certs / "server2.crt"), timeout=RELOAD, interval=0.2,
               what="the new certificate")
    fs.write(WEB_CONFIG, TLS + USERS + other_user())
    rc, head, _ = (None, "", "")
    deadline = time.monotonic() + RELOAD
    while time.monotonic() < deadline:
        rc, head, _ = curl(host, certs, "/healthz", "-u", "other:s3cret")
        if status_of(head) == 200:
            break
        time.sleep(0.2)
    assert status_of(head) == 200, head
    time.sleep(4)
    window = int(time.monotonic() - began) + 2
    assert sample(f'min_over_time(up{{job="conn_tally"}}[{window}s])') == "1"
    assert int(sample(f'count_over_time(up{{job="conn_tally"}}[{window}s])')) >= window - 3
    assert d.running
