#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (ASan and UBSan) into build-fuzz/
# and runs each one for a short while from its seed corpus; fails when any target
# crashes, leaks, times out or runs out of memory.
#
# Usage: scripts/fuzz.sh [target...]     (default: every target in fuzz/CMakeLists.txt)
# Environment:
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
#   FUZZ_JOBS      parallel compile jobs, and targets fuzzed at once (default: nproc)
#   FUZZ_UNIT_TESTS=1  also build the unit tests in the same build and run them all (CTest)
#                  before fuzzing: the AddressSanitizer and UndefinedBehaviorSanitizer unit
#                  run in the build the fuzz targets need, without one of its own
#   FUZZ_CMAKE_ARGS more options for configuring the build (e.g. -DCONNTALLY_UNITY_BUILD=ON)
#
# New inputs that widen coverage go to <build dir>/fuzz-corpus/<target>/, never into the
# repository. An input that makes a target fail is kept as
# <build dir>/fuzz-crashes/<target>/crash-<sha1> (or leak-, timeout-, oom-); copy it into
# fuzz/corpus/<target>/ as a regression seed once the fault is fixed, so that every
# build's CTest replays it. Each target's output is in <build dir>/fuzz-logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-20}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${FUZZ_JOBS:-$(nproc)}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^conntally_fuzzer(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no targets found in fuzz/CMakeLists.txt" >&2
  exit 1
fi

unit_tests=OFF
if [ "${FUZZ_UNIT_TESTS:-0}" = 1 ]; then unit_tests=ON; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" \
  -DCONNTALLY_FUZZ=ON -DCONNTALLY_SANITIZE=fuzzer-no-link,address,undefined \
  -DCONNTALLY_BUILD_TESTS="$unit_tests" -DCONNTALLY_BUILD_BENCH=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null
if [ "$unit_tests" = ON ]; then
  # The test programs and the fuzz targets, not the daemon.
  cmake --build "$build" -j "$jobs" --target conntally_checks
  # The options of `make asan-unit`; the fuzz targets' seed replays are among the tests.
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 CONN_TALLY_SANITIZER_CHECK=1 \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" </dev/null
else
  binaries=()
  for t in "${targets[@]}"; do binaries+=("${t}_fuzz"); done
  cmake --build "$build" -j "$jobs" --target "${binaries[@]}"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target per core at a time, each for its full time; the reports follow in target order.
run_target() {
  local t=$1 corpus="$build/fuzz-corpus/$1" crashes="$build/fuzz-crashes/$1" log="$build/fuzz-logs/$1.log"
  local args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096
              -print_final_stats=1 -artifact_prefix="$crashes/")
  local dict="fuzz/$t.dict"
  if [[ "$t" == socket_* ]]; then dict=fuzz/socket_table.dict; fi  # both read socket tables
  if [ -f "$dict" ]; then args+=(-dict="$dict"); fi
  local status=0
  # The outer limit catches a target that hangs outside libFuzzer's own timing.
  timeout --kill-after=30 $((seconds + 300)) "$build/fuzz/${t}_fuzz" "${args[@]}" "$corpus" "fuzz/corpus/$t" \
    >"$log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz-logs/$t.status"
}

echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$t" "$build/fuzz-crashes/$t" "$build/fuzz-logs"
  rm -f "$build/fuzz-logs/$t.status"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  status=$(cat "$build/fuzz-logs/$t.status" 2>/dev/null || echo "unknown")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)
  echo "== $t: ${seconds}s"
  if [ "$status" != 0 ]; then
    echo "   FAILED (status $status): see $log; inputs kept in $build/fuzz-crashes/$t/"
    grep -m 5 -E 'ERROR: |runtime error:|invariant broken|SUMMARY:' "$log" | sed 's/^/   /' || true
    failed+=("$t")
  else
    echo "   ok: ${runs:-?} runs, ${cov:-no coverage line}"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s without failure"
