#!/usr/bin/env bash
# Whole-process footprint of the agent: stripped binary size, and resident memory, CPU time and
# wake-ups while connected and idle against the test service in simulation mode. Each figure is
# also given as a ratio against a baseline measured in the same run (/bin/sleep), since the
# machines are shared and noisy.
#
#   bench/idle_footprint.sh [seconds]      (default 10 s of idling)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
IDLE=${1:-10}
PYTHON=/usr/bin/python3
BUILD="$REPO/build-release"

"$REPO/scripts/setup.sh"
cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=MinSizeRel -DAGENT_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target agent -j2 >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/agent-bench.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

strip -o "$WORK/agent" "$BUILD/bin/agent"
"$PYTHON" "$REPO/tools/certs.py" "$WORK/certs" >/dev/null
cp -a "$REPO/sim" "$WORK/sim"
mkdir -p "$WORK/sim/tmp" "$WORK/sim/dev" "$WORK/sim/var/run"
PORT=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$PYTHON" "$REPO/tools/mgmt_service.py" --port "$PORT" --cert "$WORK/certs/server.pem" \
  --key "$WORK/certs/server.key" </dev/null >"$WORK/service.log" 2>&1 &
PIDS+=($!)
sleep 1
AGENT_SYSROOT="$WORK/sim" "$WORK/agent" --sn BENCH-SN --db "$WORK/sim/vtrl/cfg/agent.cfg" \
  --url "wss://127.0.0.1:$PORT/manager" --cert "$WORK/certs/ca.pem" --api "unix://$WORK/agent.sock" \
  --ini "$WORK/agent.ini" --no-tunnel --logstdout >"$WORK/agent.log" 2>&1 &
AGENT=$!
PIDS+=("$AGENT")
sleep 1000 &
BASELINE=$!
PIDS+=("$BASELINE")

for _ in $(seq 150); do grep -q "registered" "$WORK/service.log" && break; sleep 0.1; done
grep -q "registered" "$WORK/service.log" || { echo "the device did not register"; tail "$WORK/agent.log"; exit 1; }
sleep 1

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^Pss_Anon/ {print $2}' "/proc/$1/smaps_rollup"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }

t0=$(ticks "$AGENT"); s0=$(switches "$AGENT")
sleep "$IDLE"
t1=$(ticks "$AGENT"); s1=$(switches "$AGENT")

size=$(stat -c %s "$WORK/agent")
rss=$(rss_kib "$AGENT"); base_rss=$(rss_kib "$BASELINE")
anon=$(anon_kib "$AGENT"); base_anon=$(anon_kib "$BASELINE")
threads=$(ls /proc/"$AGENT"/task | wc -l)
echo "stripped binary:        $((size / 1024)) KiB (target 1536 KiB)"
echo "resident memory idle:   ${rss} KiB (target 3072 KiB); baseline /bin/sleep ${base_rss} KiB; ratio $(awk "BEGIN {printf \"%.1f\", $rss / $base_rss}")"
echo "anonymous memory idle:  ${anon} KiB (the agent's own; the rest of the resident set is shared library pages); baseline ${base_anon} KiB"
echo "threads:                $threads"
echo "CPU while idle:         $((t1 - t0)) ticks in ${IDLE} s"
echo "wake-ups while idle:    $((s1 - s0)) context switches in ${IDLE} s"
