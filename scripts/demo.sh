#!/usr/bin/env bash
# The agent at work: the test management service's console in this terminal and the agent in
# simulation mode (a simulated gateway in a temporary directory) in the background. The console
# shows the device connect and register, the requests you send and the device's replies; the
# agent's own log goes to a file (its name is shown at start; `log` shows its last lines).
# Type `help` at the console for the commands and the requests with example data; Ctrl-C or
# `quit` stops both.
#
#   scripts/demo.sh           interactive demo
#   scripts/demo.sh --check   the same without a terminal: exits 0 when the device registered
#                             once and kept its link (no reconnect) for DEMO_CHECK_SECONDS
#
# The first run builds the agent in build-demo/ (a Release build: about ten minutes on two
# cores); later runs reuse that build and start at once.
#
# Environment: AGENT_BIN (an agent binary to use instead of building one), DEMO_PORT (default:
# a free port), DEMO_SERIAL (default DEMO-SN-0001), DEMO_CHECK_SECONDS (default 70: more than
# twice the agent's 30 s read deadline, which ends a link that the service never pings),
# DEMO_PING_SECONDS (default 10: how often the service pings the device; 0: never).
set -euo pipefail

PYTHON=/usr/bin/python3    # Debian's interpreter: it has python3-websockets
CHECK_SECONDS=${DEMO_CHECK_SECONDS:-70}
REGISTER_SECONDS=30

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

say() {
  if [ -t 1 ]; then printf '\033[1m== %s\033[0m\n' "$*"; else printf '== %s\n' "$*"; fi
}

build_agent() {
  if [ -x "$AGENT" ]; then
    say "updating the agent in $BUILD (only what changed is rebuilt)"
  else
    say "first run: building the agent in $BUILD (about ten minutes on two cores; later runs reuse it)"
  fi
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

# The packages the build and the console need (installs what is missing; needs root for that).
"$REPO/scripts/setup.sh"
[ -n "${AGENT_BIN:-}" ] || build_agent

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/agent-demo.XXXXXX")
LOG="$DEMO/agent.log"
"$PYTHON" "$REPO/tools/certs.py" "$DEMO/certs" >/dev/null
cp -a "$REPO/sim" "$DEMO/sim"
mkdir -p "$DEMO/sim/tmp" "$DEMO/sim/dev" "$DEMO/sim/var/run"
PORT=${DEMO_PORT:-$(free_port)}
say "simulated gateway in $DEMO/sim; the agent's log: $LOG (removed at the end)"

# The agent starts once the service listens; its output goes to the log file only.
start_agent() {
  (
    wait_for_port "$PORT" || { echo "service did not start on port $PORT" >&2; exit 1; }
    exec env AGENT_SYSROOT="$DEMO/sim" "$AGENT" --logstdout --sn "$SERIAL" \
      --db "$DEMO/sim/vtrl/cfg/agent.cfg" --url "wss://127.0.0.1:$PORT/manager" \
      --cert "$DEMO/certs/ca.pem" --api "unix://$DEMO/agent.sock" --ini "$DEMO/agent.ini" \
      --no-tunnel
  ) </dev/null >"$LOG" 2>&1 &
  AGENT_PID=$!
}

SERVICE=("$PYTHON" "$REPO/tools/mgmt_service.py" --port "$PORT" --agent-log "$LOG"
         --ping-interval "${DEMO_PING_SECONDS:-10}"
         --cert "$DEMO/certs/server.pem" --key "$DEMO/certs/server.key")

# --check: the device registers once and keeps that link (the service pings it) while watched.
check_failed() {
  say "demo check FAILED: $*"
  echo "--- console output"; tail -n 40 "$DEMO/service.log"
  echo "--- agent log"; tail -n 40 "$LOG"
  exit 1
}
count() { grep -c -- "$1" "$DEMO/service.log" || true; }

if $CHECK; then
  "${SERVICE[@]}" </dev/null >"$DEMO/service.log" 2>&1 &
  SERVICE_PID=$!
  start_agent
  registered=""
  for _ in $(seq $((REGISTER_SECONDS * 10))); do
    if grep -q "device $SERIAL registered" "$DEMO/service.log"; then registered=yes; break; fi
    kill -0 "$AGENT_PID" 2>/dev/null || check_failed "the agent ended"
    sleep 0.1
  done
  [ -n "$registered" ] || check_failed "no registration of $SERIAL within ${REGISTER_SECONDS}s"
  say "device $SERIAL registered; watching the link for ${CHECK_SECONDS}s"
  for _ in $(seq "$CHECK_SECONDS"); do
    sleep 1
    kill -0 "$AGENT_PID" 2>/dev/null || check_failed "the agent ended"
    [ "$(count "opened on /manager")" -eq 1 ] || check_failed "the agent connected again"
  done
  [ "$(count "registered on connection")" -eq 1 ] || check_failed "more than one registration"
  [ "$(count "closed (")" -eq 0 ] || check_failed "the link was closed"
  say "demo check passed: device $SERIAL registered once and kept its link for ${CHECK_SECONDS}s"
  exit 0
fi

start_agent
say "console: type help for the commands, log to see the agent's log; Ctrl-C stops both"
"${SERVICE[@]}" || true
