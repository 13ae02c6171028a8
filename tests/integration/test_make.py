"""`make run` on a fresh clone installs what building and running the daemon need and no
test tool, and the daemon's configuration needs none of the test tools' libraries;
`make test` installs them (scripts/install-deps.sh and its groups, read with --print)."""

import shlex
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
# Packages only the tests use: none of them may come with `make run`.
TEST_ONLY = {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "libclang-rt-16-dev", "python3-pytest",
             "python3-protobuf", "python3-prometheus-client", "python3-yaml", "prometheus", "chromium",
             "strace", "zsh", "man-db"}
# The CMake packages of the test tools' libraries.
TEST_CMAKE_PACKAGES = ("GTest", "benchmark")


def run(argv, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, cwd=TOP, **kwargs)


def group(*names: str) -> set[str]:
    done = run(["bash", "scripts/install-deps.sh", "--print", *names])
    assert done.returncode == 0 and done.stdout, done
    return set(done.stdout.split())


def make_commands(target: str) -> list[str]:
    """The commands `make <target>` runs (its prerequisites' first), as make prints them."""
    # Under `make test` this make is a sub-make: without --no-print-directory it would
    # print the directories it enters among the commands.
    done = run(["make", "-n", "--no-print-directory", target])
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_make_run_installs_no_test_tool_and_make_test_installs_them():
    run_commands = make_commands("run")
    assert [c for c in run_commands if "install-deps.sh" in c] == ["bash scripts/install-deps.sh"], run_commands
    base, with_tests = group(), group("test")
    assert not base & TEST_ONLY, base & TEST_ONLY
    assert base | TEST_ONLY <= with_tests, TEST_ONLY - with_tests
    # `make test` runs scripts/test.sh, which installs the test group first.
    assert make_commands("test") == ["bash scripts/test.sh"]
    assert "make test-deps </dev/null" in (TOP / "scripts/test.sh").read_text().splitlines()
    assert make_commands("test-deps") == ["bash scripts/install-deps.sh test"]
    for name in ("bench", "image", "deb"):
        assert base < group(name), name
    assert run(["bash", "scripts/install-deps.sh", "--print", "nonsense"]).returncode == 2


def test_make_run_configures_without_the_test_tools_libraries(tmp_path):
    """The configuration `make run` runs, with the test tools' CMake packages out of reach
    (as on a machine without them): it must succeed, and leave the tests out."""
    configure = [c for c in make_commands("run") if c.startswith("cmake -S ")]
    assert len(configure) == 1, configure
    argv = shlex.split(configure[0])
    argv[argv.index("-B") + 1] = str(tmp_path / "build")
    argv += [f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in TEST_CMAKE_PACKAGES]
    done = run(argv)
    assert done.returncode == 0, done.stdout + done.stderr
    cache = (tmp_path / "build/CMakeCache.txt").read_text()
    assert "CONNTALLY_BUILD_TESTS:BOOL=OFF" in cache and "CONNTALLY_BUILD_BENCH:BOOL=OFF" in cache
    # The check itself: the configuration of `make test` needs them.
    tests = [a.replace("TESTS=OFF", "TESTS=ON") for a in argv]
    tests[tests.index("-B") + 1] = str(tmp_path / "build-tests")
    if run(["dpkg-query", "-W", "libgtest-dev"]).returncode != 0:
        pytest.skip("GoogleTest is not installed")
    assert run(tests).returncode != 0
