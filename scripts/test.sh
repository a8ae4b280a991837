#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test:
#   1. the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (ctest),
#   2. the concurrency tests under ThreadSanitizer (ctest -L concurrency), and one end-to-end run
#      of the ThreadSanitizer agent,
#   3. the end-to-end tests: the sanitized agent in simulation mode against the test service;
#      meanwhile, the unit tests cross-built for arm64 run under qemu-user (scripts/cross-test.sh),
#   4. every fuzz target for 12 seconds (scripts/fuzz.sh), built unoptimised: a smoke run; long
#      runs are separate.
# AGENT_TEST_QUICK=1 leaves out the cross-test and the fuzzing.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-2}
"$REPO/scripts/setup.sh"
# The sanitized builds use Clang: with both sanitizers on, it compiles the Asio and Beast templates
# in about half the time GCC takes. The device builds stay with GCC, so both compilers check the
# code with warnings as errors.
. "$REPO/scripts/packages.sh"
ensure_packages clang-16 libclang-rt-16-dev ninja-build

# Line tables are all the sanitizers' reports need; full debug information only slows the
# sanitized builds' compiles and links.
SANITIZED=(-G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)
# A build directory made earlier with another compiler or generator is made again.
fresh() {
  if [ -f "$1/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:.*clang++-16" "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}

echo "== unit tests (ASan + UBSan)"
fresh "$REPO/build-asan"
cmake -S "$REPO" -B "$REPO/build-asan" "${SANITIZED[@]}" -DAGENT_SANITIZE=ON >/dev/null
cmake --build "$REPO/build-asan" -j"$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$REPO/build-asan" --output-on-failure -j"$JOBS"

echo "== concurrency tests (TSan)"
fresh "$REPO/build-tsan"
cmake -S "$REPO" -B "$REPO/build-tsan" "${SANITIZED[@]}" -DAGENT_TSAN=ON >/dev/null
# The SIGCHLD variant of the process tests runs under ASan and under qemu only: under ThreadSanitizer,
# which defers signal handlers, a run once waited for ever on a child that had already ended.
cmake --build "$REPO/build-tsan" -j"$JOBS" --target util_test conn_test ws_link_test log_test dispatcher_test stats_test vpn_tunnel_test \
  info_test net_test stream_client_test shell_test avro_test files_uploader_test process_test \
  lazy_task_test follower_test agent
export TSAN_OPTIONS=halt_on_error=1
ctest --test-dir "$REPO/build-tsan" -L concurrency --output-on-failure -j"$JOBS"
(cd "$REPO" && AGENT_BIN="$REPO/build-tsan/bin/agent" /usr/bin/pytest -q -p no:cacheprovider \
  tests/e2e/test_lifecycle.py -k "sigterm or burst or switch_off")
unset TSAN_OPTIONS

QUICK=${AGENT_TEST_QUICK:-}
cross_pid=
if [ -z "$QUICK" ]; then
  # The end-to-end tests mostly wait, so the arm64 cross-build uses the processors meanwhile.
  echo "== arm64 cross-test started (output: build-arm64-cross.log)"
  CROSS_FOOTPRINT=0 "$REPO/scripts/cross-test.sh" arm64 >"$REPO/build-arm64-cross.log" 2>&1 &
  cross_pid=$!
fi

echo "== end-to-end tests"
cd "$REPO"
# The end-to-end tests mostly wait on the agent, so three files run at once; the tests of one
# file stay on one worker, in order (the VPN tests share the one bridge of the machine).
e2e_status=0
AGENT_BIN="$REPO/build-asan/bin/agent" /usr/bin/pytest -q -p no:cacheprovider -n 3 --dist loadfile \
  tests/e2e || e2e_status=$?

if [ -n "$cross_pid" ]; then
  cross_status=0
  wait "$cross_pid" || cross_status=$?
  echo "== arm64 cross-test (exit status $cross_status)"
  grep -E "^== |tests passed|tests failed|Failed|\*\*\*|Error|error:" "$REPO/build-arm64-cross.log" || true
  if [ "$cross_status" -ne 0 ]; then
    tail -60 "$REPO/build-arm64-cross.log"
    exit "$cross_status"
  fi
fi
[ "$e2e_status" -eq 0 ] || exit "$e2e_status"

if [ -z "$QUICK" ]; then
  echo "== fuzzing"
  FUZZ_OPT=-O0 "$REPO/scripts/fuzz.sh" 12
fi
