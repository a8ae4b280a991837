#!/usr/bin/env bash
# Remote shell sessions of the agent in simulation mode, received by bench/stream_sink.cpp, which
# also opens and starts them over "/manager". The login program is the simulated device's
# stand-in (sim/bin/login), which greets and execs `/bin/sh -i` on the pseudo-terminal.
#   - Keystroke echo: KEYS single keys, one message each, the next sent once the terminal's echo
#     of the last one is back at the receiver; p50 and p99 of the round trip.
#   - Throughput: `cat FILE` of MiB of Base64 text (no line breaks, so the terminal adds no
#     bytes) until a marker printed after it, in bytes per second at the receiver, against a
#     raw TLS WebSocket sender of 256-byte messages from memory to the same receiver, and the
#     same sender without TLS (the receiver's ceiling).
#   - Memory: the agent's resident set before and after ten more idle sessions (each logged in,
#     at the shell's prompt); the login processes are not counted.
# Targets: echo p50 at most 1 ms and p99 at most 5 ms; cat at least 0.6 of the raw sender's
# rate; at most 256 KiB of resident set per idle session.
#
#   bench/shell_throughput.sh [MiB] [KEYS] [IDLE]     (defaults 64, 1000, 10)
#
# The agent is a MinSizeRel build, stripped, without sanitizers; see bench/common.sh for
# AGENT_BIN and BENCH_BUILD. Exit status 0 when measured, whatever the figures.
set -euo pipefail
MIB=${1:-64}
KEYS=${2:-1000}
IDLE=${3:-10}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bench_prepare stream_sink
PLAIN_PORT=$(bench_free_port)
head -c $((MIB * 1024 * 1024 / 4 * 3)) /dev/urandom | base64 -w0 >"$WORK/file"

source "$(dirname "${BASH_SOURCE[0]}")/sink.sh"
sink_start shell "$WORK/file" "$KEYS" "$IDLE"
bench_start_agent WS_TIMEOUT=3600
sink_follow "EVENT idle-baseline"
rss0=$(kib_of "$AGENT_PID" Rss) anon0=$(kib_of "$AGENT_PID" Anonymous) threads0=$(threads_of "$AGENT_PID")
fds0=$(fds_of "$AGENT_PID")
sink_continue
sink_follow "EVENT idle-sessions"
rss1=$(kib_of "$AGENT_PID" Rss) anon1=$(kib_of "$AGENT_PID" Anonymous) threads1=$(threads_of "$AGENT_PID")
fds1=$(fds_of "$AGENT_PID")
sink_continue
sink_follow "EVENT done"

messages=$((R[cat-bytes] / 256))
sink_send tls raw-tls "/streams?clientId=raw&streamId=raw-tls" 256 "$messages"
sink_send plain raw-plain "/streams?clientId=raw&streamId=raw-plain" 256 "$messages"

rate() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
at_least() { awk -v r="$1" -v t="$2" 'BEGIN {print (r >= t) ? "ok" : "MISSED"}'; }
at_most() { awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t) ? "ok" : "MISSED"}'; }
row() { printf '%-40s %10s %10s %10s %10s %10s\n' "$@"; }

echo
echo "login: sim/bin/login (execs /bin/sh -i); file: $MIB MiB of Base64 text"
row "" "seconds" "MiB/s" "messages" "largest" "agent CPU"
row "agent: cat FILE in a session" "${R[cat-seconds]}" "$(rate "${R[cat-bytes]}" "${R[cat-seconds]}")" \
  "${R[cat-messages]}" "${R[cat-largest-message]}" \
  "$(awk -v t="${TICKS[cat]}" -v s="${R[cat-seconds]}" 'BEGIN {printf "%.0f%%", t / s}')"
row "raw TLS sender, 256-byte messages" "${R[raw-tls-seconds]}" \
  "$(rate "${R[raw-tls-bytes]}" "${R[raw-tls-seconds]}")" "${R[raw-tls-messages]}" 256 ""
row "receiver ceiling: same, no TLS" "${R[raw-plain-seconds]}" \
  "$(rate "${R[raw-plain-bytes]}" "${R[raw-plain-seconds]}")" "${R[raw-plain-messages]}" 256 ""
echo
row "" "Rss KiB" "Anon KiB" "threads" "fds" ""
row "agent, one session after cat" "$rss0" "$anon0" "$threads0" "$fds0" ""
row "agent, $IDLE more idle sessions" "$rss1" "$anon1" "$threads1" "$fds1" ""
echo
cat_ratio=$(ratio "$(rate "${R[cat-bytes]}" "${R[cat-seconds]}")" "$(rate "${R[raw-tls-bytes]}" "${R[raw-tls-seconds]}")")
per_session=$(( (rss1 - rss0) / IDLE ))
echo "keystroke echo ($KEYS keys):    p50 ${R[echo-p50-ms]} ms (target 1) $(at_most "${R[echo-p50-ms]}" 1)," \
  "p99 ${R[echo-p99-ms]} ms (target 5) $(at_most "${R[echo-p99-ms]}" 5), max ${R[echo-max-ms]} ms"
echo "cat / raw TLS sender:          $cat_ratio (target 0.6) $(at_least "$cat_ratio" 0.6)"
echo "raw TLS sender / ceiling:      $(ratio "${R[raw-plain-seconds]}" "${R[raw-tls-seconds]}")" \
  "(below 1: the receiver is not the limit)"
echo "resident set per idle session: $per_session KiB (target 256) $(at_most "$per_session" 256);" \
  "anonymous $(( (anon1 - anon0) / IDLE )) KiB; threads +$((threads1 - threads0))"
