#!/usr/bin/env bash
# Whole-process footprint of the agent, connected and idle against the test service in simulation
# mode, next to a baseline measured in the same run: `openssl s_client` holding an idle TLS
# connection (an upgraded WebSocket, like the agent's link) to the same service. For both:
# threads, resident set, proportional set and anonymous memory (/proc/PID/smaps_rollup), CPU time
# and context switches while idle. Then the agent/baseline ratios of the resident set and of
# anonymous memory against their targets (1.3 and 1.5), and the stripped binary against 1.5 MiB.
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

# The baseline: the WebSocket upgrade is written through a pipe that stays open, so s_client
# keeps the connection and idles like the agent.
mkfifo "$WORK/baseline.in"
openssl s_client -connect "127.0.0.1:$PORT" -servername localhost -CAfile "$WORK/certs/ca.pem" \
  -verify_return_error -quiet <"$WORK/baseline.in" >"$WORK/baseline.log" 2>&1 &
BASELINE=$!
BENCH_PIDS+=("$BASELINE")
exec 4>"$WORK/baseline.in"
printf 'GET /manager HTTP/1.1\r\nHost: localhost:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$PORT" >&4

bench_start_agent
bench_wait_registrations 1 15
for _ in $(seq 50); do grep -q "101 Switching Protocols" "$WORK/baseline.log" && break; sleep 0.1; done
grep -q "101 Switching Protocols" "$WORK/baseline.log" || {
  echo "the baseline's WebSocket upgrade failed:" >&2; cat "$WORK/baseline.log" >&2; exit 1; }
# Both settle: the agent sends its watchdog-fault check 10 s after its first report, once.
sleep 12

a_t0=$(ticks_of "$AGENT_PID"); a_s0=$(switches_of "$AGENT_PID")
b_t0=$(ticks_of "$BASELINE"); b_s0=$(switches_of "$BASELINE")
sleep "$IDLE"
a_t1=$(ticks_of "$AGENT_PID"); a_s1=$(switches_of "$AGENT_PID")
b_t1=$(ticks_of "$BASELINE"); b_s1=$(switches_of "$BASELINE")
kill -0 "$AGENT_PID" && kill -0 "$BASELINE" || { echo "a measured process ended" >&2; exit 1; }

size=$(stat -c %s "$WORK/agent")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t) ? "ok" : "OVER"}'; }
row() { printf '%-26s %12s %12s %8s\n' "$1" "$2" "$3" "$4"; }

row "" "agent" "s_client" "ratio"
row "threads" "$(threads_of "$AGENT_PID")" "$(threads_of "$BASELINE")" ""
for key in Rss Pss Anonymous; do
  a=$(kib_of "$AGENT_PID" "$key"); b=$(kib_of "$BASELINE" "$key")
  row "$key (KiB)" "$a" "$b" "$(ratio "$a" "$b")"
done
row "CPU ticks in ${IDLE} s" "$((a_t1 - a_t0))" "$((b_t1 - b_t0))" ""
row "context switches in ${IDLE} s" "$((a_s1 - a_s0))" "$((b_s1 - b_s0))" ""
echo
rss_ratio=$(ratio "$(kib_of "$AGENT_PID" Rss)" "$(kib_of "$BASELINE" Rss)")
anon_ratio=$(ratio "$(kib_of "$AGENT_PID" Anonymous)" "$(kib_of "$BASELINE" Anonymous)")
echo "resident set ratio:     $rss_ratio (target 1.3) $(verdict "$rss_ratio" 1.3)"
echo "anonymous memory ratio: $anon_ratio (target 1.5) $(verdict "$anon_ratio" 1.5)"
echo "stripped binary:        $((size / 1024)) KiB (target 1536 KiB) $(verdict "$size" $((1536 * 1024)))"
echo "idle agent threads:     $(threads_of "$AGENT_PID") (target 8) $(verdict "$(threads_of "$AGENT_PID")" 8)"

# BENCH_DETAIL=1: where each process's resident set lies, per mapped file (KiB, largest first).
if [ -n "${BENCH_DETAIL:-}" ]; then
  for who in "agent:$AGENT_PID" "s_client:$BASELINE"; do
    echo; echo "resident set of ${who%%:*} by mapping (KiB):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "") ? "[anon]" : $6} /^Rss:/ {rss[name] += $2}
         END {for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n}' \
      "/proc/${who#*:}/smaps" | sort -rn | head -20
  done
fi
