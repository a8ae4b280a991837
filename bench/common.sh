# Shared by the whole-process benchmarks (sourced, not run): builds or finds the agent, makes a
# work directory with certificates and a simulated gateway, starts the test service with its
# console on a pipe, and starts the agent in simulation mode.
#
# Environment:
#   AGENT_BIN     an agent binary to measure instead of building one (it is stripped into a copy)
#   BENCH_BUILD   build directory of the MinSizeRel agent (default <repo>/build-release)

BENCH_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=/usr/bin/python3    # Debian's interpreter: it has python3-websockets
BENCH_PIDS=()
WORK=""

bench_cleanup() {
  local pid
  exec 3>&-
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$WORK" ]; then rm -rf "$WORK"; fi
}

# Builds (the agent unless AGENT_BIN is set) and prepares $WORK: the stripped agent ($WORK/agent)
# and C++ floor client ($WORK/ws_floor, bench/ws_floor.cpp), certificates ($WORK/certs), the
# simulated gateway ($WORK/sim) and a free port ($PORT). Further bench programs to build are
# named as arguments; each is stripped into $WORK as well.
bench_prepare() {
  "$BENCH_REPO/scripts/setup.sh"
  local binary=${AGENT_BIN:-} build=${BENCH_BUILD:-$BENCH_REPO/build-release} extra
  local targets=(ws_floor "$@")
  [ -n "$binary" ] || targets+=(agent)
  cmake -S "$BENCH_REPO" -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DAGENT_TESTS=OFF >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j2 >/dev/null
  [ -n "$binary" ] || binary="$build/bin/agent"
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/agent-bench.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 1' INT TERM  # a stopped run cleans up too
  strip -o "$WORK/agent" "$binary"
  for extra in ws_floor "$@"; do strip -o "$WORK/$extra" "$build/bin/$extra"; done
  "$PYTHON" "$BENCH_REPO/tools/certs.py" "$WORK/certs" >/dev/null
  cp -a "$BENCH_REPO/sim" "$WORK/sim"
  mkdir -p "$WORK/sim/tmp" "$WORK/sim/dev" "$WORK/sim/var/run"
  PORT=$(bench_free_port)
}

# A TCP port on the loopback that is free now.
bench_free_port() {
  "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the test service; its console reads the commands written to descriptor 3
# (`echo drop >&3`) and writes to $WORK/service.log.
bench_start_service() {
  mkfifo "$WORK/console"
  "$PYTHON" "$BENCH_REPO/tools/mgmt_service.py" --port "$PORT" --cert "$WORK/certs/server.pem" \
    --key "$WORK/certs/server.key" <"$WORK/console" >"$WORK/service.log" 2>&1 &
  BENCH_PIDS+=($!)
  exec 3>"$WORK/console"
  local _
  for _ in $(seq 100); do
    grep -q "listening on" "$WORK/service.log" && return 0
    sleep 0.1
  done
  echo "the test service did not start:" >&2
  cat "$WORK/service.log" >&2
  return 1
}

# Starts the agent (extra environment as arguments: NAME=value ...); sets AGENT_PID.
bench_start_agent() {
  env AGENT_SYSROOT="$WORK/sim" "$@" "$WORK/agent" --sn BENCH-SN \
    --db "$WORK/sim/vtrl/cfg/agent.cfg" --url "wss://127.0.0.1:$PORT/manager" \
    --cert "$WORK/certs/ca.pem" --api "unix://$WORK/agent.sock" --ini "$WORK/agent.ini" \
    --no-tunnel --logstdout >"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  BENCH_PIDS+=("$AGENT_PID")
}

# The number of registrations the service has seen.
bench_registrations() { grep -c "device BENCH-SN registered" "$WORK/service.log" || true; }

# Waits until the service has seen at least $1 registrations (at most $2 seconds).
bench_wait_registrations() {
  local want=$1 limit=${2:-15} _
  for _ in $(seq $((limit * 10))); do
    [ "$(bench_registrations)" -ge "$want" ] && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "wanted $want registrations, the service saw $(bench_registrations); agent log:" >&2
  tail -n 20 "$WORK/agent.log" >&2
  return 1
}

# Figures of a process.
kib_of() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/smaps_rollup"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
fds_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches_of() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
