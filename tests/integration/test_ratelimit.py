"""The rate limiter as clients meet it: a burst of rate_limit_size answers, then the
429 refusal on every route and method, one more answer per interval; and a limiter
that cannot be built is logged while the daemon serves without one."""

import signal

import pytest

from harness import build_request, wait_until

HEALTHZ = b'{"status":"ok","message":"conn_tally is running normally."}\n'
KEEP_ALIVE = {"Connection": "keep-alive"}


def check_refusal(r, head=False):
    assert r.status == 429, r.raw
    assert r.header("Content-Type") == "text/html"
    assert r.header("Content-Length") == "12"
    if not head:
        assert r.body == b"rate limited"
        assert r.raw.endswith(b"\r\n\r\nrate limited")


def test_burst_then_refusal_then_one_answer_per_interval(host):
    d = host.start_daemon(["--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1s"])
    d.wait_port(9669)  # a bare connect: it takes no token

    # Pipelined on one connection, so the burst is over in a few milliseconds.
    client = host.http_client(9669)
    client.send(b"".join(build_request("GET", "/healthz", KEEP_ALIVE) for _ in range(5)))
    replies = [client.read_response() for _ in range(5)]
    client.close()
    for r in replies[:3]:
        assert r.status == 200 and r.body == HEALTHZ
    # The bucket refills once a second from start-up; should a tick fall inside the
    # burst, it lends exactly one more answer.
    refused = replies[3:] if replies[3].status == 429 else replies[4:]
    assert refused, [r.status for r in replies]
    for r in refused:
        check_refusal(r)

    # The next tick lends one answer; refusals meanwhile take nothing.
    r = wait_until(lambda: (r := host.request(9669, "/healthz")).status != 429 and r, timeout=5, interval=0.1,
                   what="the next tick's answer")
    assert r.status == 200 and r.body == HEALTHZ
    assert d.stop(signal.SIGTERM) == 0


def test_refusal_holds_for_every_route_and_method(host):
    d = host.start_daemon(["--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1h"])
    d.wait_port(9669)
    assert host.request(9669, "/").status == 200
    for method, path in [("GET", "/metrics"), ("PUT", "/metrics"), ("GET", "/healthz"), ("POST", "/healthz"),
                         ("GET", "/"), ("HEAD", "/"), ("GET", "/favicon.ico"), ("DELETE", "/nope")]:
        r = host.request(9669, path, method=method)
        check_refusal(r, head=method == "HEAD")
    assert d.stop(signal.SIGTERM) == 0


@pytest.mark.parametrize("args, error", [
    (["--rate_limit_size=0"], "limit must be greater than zero"),
    (["--rate_limit_size=0", "--rate_limit_interval=0s"], "limit must be greater than zero"),
    (["--rate_limit_interval=0s"], "invalid limit"),
])
def test_limiter_that_cannot_be_built_is_logged_and_serving_goes_on(host, args, error):
    d = host.start_daemon(["--use_ratelimit", *args])
    d.wait_port(9669)
    for _ in range(120):  # more than the default size of 100
        r = host.request(9669, "/healthz")
        assert r.status == 200 and r.body == HEALTHZ
    log = d.wait_log(f"ratelimit middleware init error: {error}")
    line = next(l for l in log.splitlines() if "ratelimit middleware init error" in l)
    assert line.startswith("[ERROR] ") and line.endswith(f":  ratelimit middleware init error: {error}")
    assert d.stop(signal.SIGTERM) == 0
