#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang-16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each of them for SECONDS (default 30) on a fresh working
# corpus seeded from fuzz/corpus/<target>/, with its dictionary from fuzz/dict/ when there is one.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Environment: JOBS (targets run at once, default 2), FUZZ_BUILD_DIR (default build-fuzz/),
# FUZZ_BUILD=0 (run the targets already built there, without building), FUZZ_OPT (the targets'
# optimisation level, default -O1; the short smoke run of the test command takes -O0, which
# builds in about half the time, and runs each target two to three times slower),
# FUZZ_RUNS (also stop a target after this many executions), FUZZ_ARTIFACTS (where inputs that
# failed are kept, default <build dir>/artifacts), FUZZ_CORPUS (keep each target's working
# corpus in this directory, so that a later run with the same directory goes on from it;
# default: a fresh one, removed at the end).
#
# Prints one line per target (name, executions, crashes, coverage) and exits non-zero on any
# crash, leak, timeout, out-of-memory or sanitizer report, or when a run was interrupted
# (SIGINT or SIGTERM to the target: it stops with its figures so far).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-30}"
shift || true
JOBS="${JOBS:-2}"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
ARTIFACTS="${FUZZ_ARTIFACTS:-$BUILD/artifacts}"

# ---- What the build needs ----

PACKAGES=(
  clang-16 libclang-rt-16-dev lld cmake pkg-config
  libboost1.81-dev libboost-system1.81-dev libfmt-dev nlohmann-json3-dev libssl-dev libre2-dev
)
. "$ROOT/scripts/packages.sh"
ensure_packages "${PACKAGES[@]}"

# ---- Build ----

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" "${launcher[@]}" -DAGENT_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
fi
cmake "$BUILD" -DAGENT_FUZZ_OPT="${FUZZ_OPT:--O1}" >/dev/null
if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  build_start=$(date +%s)
  cmake --build "$BUILD" --target fuzz_targets -j "$(nproc)" >"$BUILD/fuzz-build.log" 2>&1 || {
    tail -n 40 "$BUILD/fuzz-build.log" >&2
    echo "fuzz build failed (whole log: $BUILD/fuzz-build.log)" >&2
    exit 1
  }
  echo "== fuzz targets built in $(( $(date +%s) - build_start ))s"
fi

# ---- Input limits ----

# The largest input of each target: the limit its parser states (plus the byte that picks the
# chunk sizes or the kind of text, where the target takes one).
declare -A MAX_LEN=(
  [message]=4096          # msg::kMaxMessageSize
  [store_text]=1048577    # cfg::kMaxStoreText
  [os_release]=65536      # sys::kMaxReleaseFile
  [ifconfig]=65536        # sys::kMaxToolOutput
  [route]=65536           # sys::kMaxToolOutput
  [usage]=4096            # stats::kMaxUsageOutput
  [ini]=65536             # core::kMaxIniFile
  [info_file]=65536       # info::kMaxInfoFile
  [stats_area]=224        # stats::kSharedStatMap
  [crash_count]=4096      # stats::kMaxCrashCountFile
  [fault_file]=4096       # stats::kMaxFaultReason
  [nmea]=4097             # a stream: lines of gps::kMaxSentence, longer ones dropped
  [vpn_elements]=262144   # vpn::kMaxElementList
  [vpn_http]=73729        # a head of vpn::kMaxHead, a body of vpn::kMaxBody
  [vpn_call]=262149       # a 4-byte length, then vpn::kMaxFrame
  [url]=4096              # platform::kMaxUrl
  [api_request]=73729     # api::kMaxRequestHeader and api::kMaxRequestBody
)

mapfile -t ALL < <(cd "$ROOT/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||')
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

symbolizer=""
for candidate in llvm-symbolizer-16 llvm-symbolizer addr2line; do
  if command -v "$candidate" >/dev/null; then
    symbolizer="$(command -v "$candidate")"
    break
  fi
done

WORK="$(mktemp -d /tmp/fuzz.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$ARTIFACTS"

# Runs one target; leaves its summary line in $WORK/<target>.line and its status in .rc.
run_target() {
  local name="$1"
  local binary="$BUILD/bin/${name}_fuzz"
  local max_len="${MAX_LEN[$name]:-4096}"
  # One allocation may take 32 times the largest input (16 MiB at least); the whole process,
  # libFuzzer's corpus and the sanitizers' bookkeeping included, eight times that and 512 MiB.
  local malloc_mb=$(( max_len * 32 / 1048576 ))
  [ "$malloc_mb" -lt 16 ] && malloc_mb=16
  local rss_mb=$(( 512 + 8 * malloc_mb ))
  local corpus="${FUZZ_CORPUS:-$WORK}/$name"
  mkdir -p "$corpus"
  [ -d "$ROOT/fuzz/corpus/$name" ] && cp "$ROOT/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  local dict=()
  for candidate in "$ROOT/fuzz/dict/$name.dict" "$ROOT/fuzz/dict/${name%%_*}.dict"; do
    if [ -f "$candidate" ]; then
      dict=(-dict="$candidate")
      break
    fi
  done
  local runs=()
  [ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
  local log="$WORK/$name.log"
  local rc=0
  ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=64:symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$binary" "$corpus" "${dict[@]}" "${runs[@]}" -max_total_time="$SECONDS_EACH" -max_len="$max_len" \
      -rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$ARTIFACTS/$name-" >"$log" 2>&1 || rc=$?
  local execs cov crashes
  execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)"
  crashes="$(grep -c 'Test unit written to' "$log" || true)"
  local interrupted=""
  if [ "$crashes" -eq 0 ] && grep -q 'libFuzzer: run interrupted' "$log"; then
    interrupted="  interrupted"
    rc=130
  elif [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    crashes=1
  fi
  printf '%-14s execs %10s  crashes %s  cov %s  (%ss, max_len %s, rss %s MiB, malloc %s MiB)%s\n' \
    "$name" "${execs:-0}" "$crashes" "${cov:-0}" "$SECONDS_EACH" "$max_len" "$rss_mb" "$malloc_mb" \
    "$interrupted" >"$WORK/$name.line"
  if [ -z "$interrupted" ] && { [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; }; then
    cp "$log" "$ARTIFACTS/$name.log"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -n 8 | sed "s/^/  $name: /" >>"$WORK/$name.line"
    echo "  $name: whole log: $ARTIFACTS/$name.log" >>"$WORK/$name.line"
    [ "$rc" -eq 0 ] && rc=1
  fi
  echo "$rc" >"$WORK/$name.rc"
}

echo "== fuzzing ${#TARGETS[@]} targets, ${SECONDS_EACH}s each, $JOBS at a time"
running=0
for name in "${TARGETS[@]}"; do
  if [ ! -x "$BUILD/bin/${name}_fuzz" ]; then
    echo "no fuzz target $name" >&2
    exit 1
  fi
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
interrupted=0
for name in "${TARGETS[@]}"; do
  cat "$WORK/$name.line"
  case "$(cat "$WORK/$name.rc" 2>/dev/null || echo 1)" in
    0) ;;
    130) interrupted=1 ;;
    *) failed=1 ;;
  esac
done
if [ "$failed" -ne 0 ]; then
  echo "== FAILURES: inputs kept in $ARTIFACTS" >&2
  exit 1
fi
echo "== no crash, leak, timeout or sanitizer report"
[ "$interrupted" -eq 0 ] || { echo "== interrupted before the end" >&2; exit 130; }
