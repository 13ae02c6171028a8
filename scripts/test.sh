#!/usr/bin/env bash
# `make test`: every check, as root, on a fresh machine as on a developer's. The unit tests
# and the black-box tests, in build/ with g++; then, in one clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/), every unit test again and
# every fuzz target for FUZZ_SECONDS (scripts/fuzz.sh with FUZZ_UNIT_TESTS=1): the
# sanitizer unit run and the fuzzers share the one build they both need.
#
# On two cores the compiling takes the time and the black-box tests mostly wait, so the
# daemon is built first and the black-box tests run while everything else is built and
# run beside them at a lower priority: the rest of the g++ build and its unit tests, then
# the sanitizer build, its unit tests and the fuzzers. Both builds compile each directory's
# sources as a few large units (CONNTALLY_UNITY_BUILD). The background half writes to
# build/ci-background.log, printed once both halves have ended; the run fails when either
# fails (pytest's status 5, no test collected, is a failure too).
set -euo pipefail
cd "$(dirname "$0")/.."
export FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
started=$(date +%s)
stamp() { echo "== make test: $* ($(($(date +%s) - started)) s)"; }

make test-deps </dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNTALLY_UNITY_BUILD=ON \
  -DCONNTALLY_BUILD_TESTS=ON -DCONNTALLY_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target conn_tally
stamp "daemon built"

background() {
  local status=0
  nice -n 10 make unit </dev/null || status=1
  FUZZ_UNIT_TESTS=1 FUZZ_CMAKE_ARGS=-DCONNTALLY_UNITY_BUILD=ON nice -n 10 scripts/fuzz.sh </dev/null || status=1
  return "$status"
}
log=build/ci-background.log
background >"$log" 2>&1 &
background_pid=$!

# The command of `make integration`, without its build step: the background half builds in build/.
integration=0
CONN_TALLY_BIN="$PWD/build/conn_tally" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration \
  </dev/null || integration=$?
stamp "black-box tests ended with status $integration; waiting for the unit tests and the sanitizer half"

rest=0
wait "$background_pid" || rest=$?
echo "== make test: the unit tests, the sanitizer build and the fuzzers (build/ci-background.log):"
cat "$log"
stamp "unit tests, sanitizer build and fuzzers ended with status $rest"

if [ "$integration" -ne 0 ] || [ "$rest" -ne 0 ]; then
  echo "make test: FAILED (black-box tests: status $integration; unit tests, sanitizers and fuzzers: status $rest)" >&2
  exit 1
fi
echo "make test: every check passed"
