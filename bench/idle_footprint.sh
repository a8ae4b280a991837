#!/usr/bin/env bash
# Whole-process footprint of the agent, connected and idle against the test service in simulation
# mode, next to two floors measured in the same run, each holding an idle upgraded WebSocket to
# the same service: `openssl s_client`, and bench/ws_floor.cpp, the least a C++ program on OpenSSL
# needs for it (what the C++ runtime alone costs). For all three: threads, resident set,
# proportional set and anonymous memory (/proc/PID/smaps_rollup), CPU time and context switches
# while idle. Then the targets: resident set at most 1.25 times the C++ floor's, anonymous memory
# at most 1.5 times s_client's, at most 8 idle threads, and the stripped binary within 1.5 MiB.
#
#   bench/idle_footprint.sh [seconds]      (default 10 s of idling)
#
# The agent is a MinSizeRel build, stripped, without sanitizers; see bench/common.sh for
# AGENT_BIN and BENCH_BUILD. Exit status 0 when measured, whatever the figures.
set -euo pipefail
IDLE=${1:-10}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bench_prepare
bench_start_service

# s_client: the WebSocket upgrade is written through a pipe that stays open, so s_client keeps
# the connection and idles like the agent.
mkfifo "$WORK/sclient.in"
openssl s_client -connect "127.0.0.1:$PORT" -servername localhost -CAfile "$WORK/certs/ca.pem" \
  -verify_return_error -quiet <"$WORK/sclient.in" >"$WORK/sclient.log" 2>&1 &
SCLIENT=$!
BENCH_PIDS+=("$SCLIENT")
exec 4>"$WORK/sclient.in"
printf 'GET /manager HTTP/1.1\r\nHost: localhost:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$PORT" >&4

"$WORK/ws_floor" 127.0.0.1 "$PORT" "$WORK/certs/ca.pem" localhost >"$WORK/floor.log" 2>&1 &
FLOOR=$!
BENCH_PIDS+=("$FLOOR")

bench_start_agent
bench_wait_registrations 1 15
upgraded() { grep -q "$2" "$WORK/$1"; }
for _ in $(seq 50); do
  upgraded sclient.log "101 Switching Protocols" && upgraded floor.log "^upgraded" && break
  sleep 0.1
done
upgraded sclient.log "101 Switching Protocols" || { echo "s_client's upgrade failed:" >&2; cat "$WORK/sclient.log" >&2; exit 1; }
upgraded floor.log "^upgraded" || { echo "the C++ floor's upgrade failed:" >&2; cat "$WORK/floor.log" >&2; exit 1; }
# All settle: the agent sends its watchdog-fault check 10 s after its first report, once.
sleep 12

PIDS=("$AGENT_PID" "$FLOOR" "$SCLIENT")
declare -A t0 s0 t1 s1
for pid in "${PIDS[@]}"; do t0[$pid]=$(ticks_of "$pid"); s0[$pid]=$(switches_of "$pid"); done
sleep "$IDLE"
for pid in "${PIDS[@]}"; do
  kill -0 "$pid" || { echo "a measured process ended" >&2; exit 1; }
  t1[$pid]=$(ticks_of "$pid"); s1[$pid]=$(switches_of "$pid")
done

size=$(stat -c %s "$WORK/agent")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t) ? "ok" : "OVER"}'; }
row() { printf '%-26s %10s %10s %10s %12s %12s\n' "$@"; }

row "" "agent" "C++ floor" "s_client" "agent/floor" "agent/s_cl."
row "threads" "$(threads_of "$AGENT_PID")" "$(threads_of "$FLOOR")" "$(threads_of "$SCLIENT")" "" ""
for key in Rss Pss Anonymous; do
  a=$(kib_of "$AGENT_PID" "$key"); f=$(kib_of "$FLOOR" "$key"); b=$(kib_of "$SCLIENT" "$key")
  row "$key (KiB)" "$a" "$f" "$b" "$(ratio "$a" "$f")" "$(ratio "$a" "$b")"
done
row "CPU ticks in ${IDLE} s" "$((t1[$AGENT_PID] - t0[$AGENT_PID]))" "$((t1[$FLOOR] - t0[$FLOOR]))" \
  "$((t1[$SCLIENT] - t0[$SCLIENT]))" "" ""
row "context switches in ${IDLE} s" "$((s1[$AGENT_PID] - s0[$AGENT_PID]))" "$((s1[$FLOOR] - s0[$FLOOR]))" \
  "$((s1[$SCLIENT] - s0[$SCLIENT]))" "" ""
echo
rss_ratio=$(ratio "$(kib_of "$AGENT_PID" Rss)" "$(kib_of "$FLOOR" Rss)")
anon_ratio=$(ratio "$(kib_of "$AGENT_PID" Anonymous)" "$(kib_of "$SCLIENT" Anonymous)")
echo "resident set / C++ floor:    $rss_ratio (target 1.25) $(verdict "$rss_ratio" 1.25)"
echo "anonymous memory / s_client: $anon_ratio (target 1.5) $(verdict "$anon_ratio" 1.5)"
echo "stripped binary:             $((size / 1024)) KiB (target 1536 KiB) $(verdict "$size" $((1536 * 1024)))"
echo "idle agent threads:          $(threads_of "$AGENT_PID") (target 8) $(verdict "$(threads_of "$AGENT_PID")" 8)"

# BENCH_DETAIL=1: where each process's resident set lies, per mapped file (KiB, largest first).
if [ -n "${BENCH_DETAIL:-}" ]; then
  for who in "agent:$AGENT_PID" "floor:$FLOOR" "s_client:$SCLIENT"; do
    echo; echo "resident set of ${who%%:*} by mapping (KiB):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "") ? "[anon]" : $6} /^Rss:/ {rss[name] += $2}
         END {for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n}' \
      "/proc/${who#*:}/smaps" | sort -rn | head -20
  done
fi
