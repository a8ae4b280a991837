#!/usr/bin/env bash
# The agent in five seconds: builds it, starts the test management service console in this
# terminal and the agent in simulation mode (a simulated gateway in a temporary directory) in
# the background, so you see the device connect and register. Type `help` at the console to
# send requests to the device; Ctrl-C stops both.
#
#   scripts/demo.sh           interactive demo
#   scripts/demo.sh --check   the same without a terminal: exits 0 once the device registered
#
# Environment: AGENT_BIN (an agent binary to use instead of building one), DEMO_PORT (default:
# a free port), DEMO_SERIAL (default DEMO-SN-0001).
set -euo pipefail

PYTHON=/usr/bin/python3    # Debian's interpreter: it has python3-websockets
CHECK_SECONDS=15

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$REPO/build-demo"
AGENT=${AGENT_BIN:-$BUILD/bin/agent}
SERIAL=${DEMO_SERIAL:-DEMO-SN-0001}
CHECK=false
case "${1:-}" in
  --check) CHECK=true ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

build_agent() {
  say "building the agent in $BUILD"
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target agent -j2
}

free_port() {
  "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

AGENT_PID=""
SERVICE_PID=""
DEMO=""
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "$AGENT_PID" "$SERVICE_PID"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "$DEMO" ]; then rm -rf "$DEMO"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$REPO/scripts/setup.sh"
[ -n "${AGENT_BIN:-}" ] || build_agent

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/agent-demo.XXXXXX")
say "simulated gateway in $DEMO/sim"
"$PYTHON" "$REPO/tools/certs.py" "$DEMO/certs" >/dev/null
cp -a "$REPO/sim" "$DEMO/sim"
mkdir -p "$DEMO/sim/tmp" "$DEMO/sim/dev" "$DEMO/sim/var/run"
PORT=${DEMO_PORT:-$(free_port)}

# The agent starts once the service listens, with its log in a file.
start_agent() {
  (
    wait_for_port "$PORT" || { echo "service did not start on port $PORT" >&2; exit 1; }
    exec env AGENT_SYSROOT="$DEMO/sim" "$AGENT" --logstdout --sn "$SERIAL" \
      --db "$DEMO/sim/vtrl/cfg/agent.cfg" --url "wss://127.0.0.1:$PORT/manager" \
      --cert "$DEMO/certs/ca.pem" --api "unix://$DEMO/agent.sock" --ini "$DEMO/agent.ini" \
      --no-tunnel
  ) >"$DEMO/agent.log" 2>&1 &
  AGENT_PID=$!
}

SERVICE=("$PYTHON" "$REPO/tools/mgmt_service.py" --port "$PORT"
         --cert "$DEMO/certs/server.pem" --key "$DEMO/certs/server.key")

if $CHECK; then
  "${SERVICE[@]}" </dev/null >"$DEMO/service.log" 2>&1 &
  SERVICE_PID=$!
  start_agent
  for _ in $(seq $((CHECK_SECONDS * 10))); do
    if grep -q "device $SERIAL registered" "$DEMO/service.log"; then
      say "demo check passed: device $SERIAL registered"
      exit 0
    fi
    kill -0 "$AGENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  say "demo check FAILED: no registration of $SERIAL within ${CHECK_SECONDS}s"
  echo "--- service output"; tail -n 40 "$DEMO/service.log"
  echo "--- agent output"; tail -n 40 "$DEMO/agent.log"
  exit 1
fi

start_agent
say "agent log lines start with 'agent|'; type help at the console; Ctrl-C stops both"
tail -n +1 -F --pid="$AGENT_PID" "$DEMO/agent.log" 2>/dev/null | sed -u 's/^/agent| /' &
"${SERVICE[@]}" || true
