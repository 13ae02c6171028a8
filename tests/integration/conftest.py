"""Fixtures for the black-box tests of conn_tally (see README.md and harness.py)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import harness  # noqa: E402


def pytest_sessionstart(session):
    # A crashed earlier run may have left namespaces (and daemons in them) behind.
    if os.geteuid() == 0:
        harness.cleanup_stale_namespaces(include_own=True)


@pytest.fixture
def host(tmp_path):
    """A fresh network namespace with lo up; everything started in it is torn down
    after the test, pass or fail."""
    h = harness.Host(tmp_path)
    try:
        yield h
    finally:
        h.close()
    # With CONN_TALLY_SANITIZER_CHECK=1 (a sanitized build), a finding in any program the
    # test started fails the test, even when the test itself did not look at its output.
    if os.environ.get("CONN_TALLY_SANITIZER_CHECK") == "1":
        reports = h.sanitizer_reports()
        if reports:
            pytest.fail("sanitizer findings:\n" + "\n".join(r[:8000] for r in reports), pytrace=False)


@pytest.fixture
def conn_tally():
    """Absolute path of the daemon under test ($CONN_TALLY_BIN); skips when unusable."""
    return harness.daemon_binary()
