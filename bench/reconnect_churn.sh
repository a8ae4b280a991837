#!/usr/bin/env bash
# Reconnect churn: the agent against a test service that ends every link as soon as it registers
# (TCP dropped, no close frame), with a tiny retry period, for N drop cycles (default 1000).
# The agent's descriptors, threads and resident set are measured with the link up and idle:
# before the churn, after 50 cycles and after N. Descriptor and thread counts must not change;
# the resident set must stay flat after the first 50 cycles (growth beyond 256 KiB or 3% is
# flagged). Exit status 1 when growth is flagged.
#
#   bench/reconnect_churn.sh [cycles]
#
# See bench/common.sh for AGENT_BIN (a sanitized build works too) and BENCH_BUILD.
set -euo pipefail
CYCLES=${1:-1000}
WARMUP=50
RETRY=${CHURN_RETRY_SECONDS:-0.01}
STALL_SECONDS=30    # no new registration for this long ends the run
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bench_prepare
bench_start_service
bench_start_agent AGENT_TEST_RETRY_SECONDS="$RETRY"
bench_wait_registrations 1 15

# Lets the link stay up, waits until it is up and no registration arrived for a second.
settle() {
  echo "after-registration off" >&3
  local last=-1 now _
  for _ in $(seq $((STALL_SECONDS * 2))); do
    now=$(bench_registrations)
    if [ "$now" -eq "$last" ] && grep -q '"state": *"connected"' "$WORK/sim/vtrl/bin/agentInfo.json" 2>/dev/null; then
      return 0
    fi
    last=$now
    sleep 1
  done
  echo "the agent did not settle after the churn" >&2
  return 1
}

# Ends links at registration until `$1` more registrations were seen.
churn() {
  local target=$(($(bench_registrations) + $1)) start=$SECONDS seen last_seen=0 last_change=$SECONDS
  echo "after-registration drop" >&3
  echo "drop" >&3
  while seen=$(bench_registrations); [ "$seen" -lt "$target" ]; do
    if [ "$seen" -ne "$last_seen" ]; then last_seen=$seen; last_change=$SECONDS; fi
    if [ $((SECONDS - last_change)) -ge "$STALL_SECONDS" ]; then
      echo "no registration for ${STALL_SECONDS} s at $seen of $target" >&2
      tail -n 20 "$WORK/agent.log" >&2
      return 1
    fi
    kill -0 "$AGENT_PID" 2>/dev/null || { echo "the agent ended:" >&2; tail -n 20 "$WORK/agent.log" >&2; return 1; }
    sleep 0.2
  done
  echo "  $1 cycles in $((SECONDS - start)) s"
}

declare -A FDS THREADS RSS
measure() {
  FDS[$1]=$(fds_of "$AGENT_PID")
  THREADS[$1]=$(threads_of "$AGENT_PID")
  RSS[$1]=$(awk '/^VmRSS:/ {print $2}' "/proc/$AGENT_PID/status")
  printf '%-22s descriptors %4s   threads %3s   resident set %7s KiB\n' \
    "$1" "${FDS[$1]}" "${THREADS[$1]}" "${RSS[$1]}"
}

settle
measure "before"
churn "$WARMUP"
settle
measure "after $WARMUP cycles"
churn $((CYCLES - WARMUP))
settle
measure "after $CYCLES cycles"

growth=0
for when in "after $WARMUP cycles" "after $CYCLES cycles"; do
  if [ "${FDS[$when]}" -ne "${FDS[before]}" ]; then
    echo "GROWTH: descriptors ${FDS[before]} before, ${FDS[$when]} $when"; growth=1
  fi
  if [ "${THREADS[$when]}" -ne "${THREADS[before]}" ]; then
    echo "GROWTH: threads ${THREADS[before]} before, ${THREADS[$when]} $when"; growth=1
  fi
done
base=${RSS["after $WARMUP cycles"]}; last=${RSS["after $CYCLES cycles"]}
allowed=$(( base * 3 / 100 > 256 ? base * 3 / 100 : 256 ))
if [ $((last - base)) -gt "$allowed" ]; then
  echo "GROWTH: resident set +$((last - base)) KiB from cycle $WARMUP to $CYCLES (allowed $allowed KiB)"
  growth=1
fi
[ "$growth" -eq 0 ] && echo "no growth"
exit "$growth"
