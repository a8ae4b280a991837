#!/usr/bin/env bash
# Throughput of file retrieval: the agent in simulation mode answers GetFile requests for one
# file (plain, ROUNDS times, then gzip once) on "/files", received by bench/stream_sink.cpp, which
# also asks for the session over "/manager". In the same run, against the same receiver:
#   - after each plain fetch, a raw TLS WebSocket sender writing the agent's own first part
#     message (4 KiB of file in its envelope) from memory as many times as the plain fetch had
#     parts;
#   - the same sender without TLS, on the receiver's plain port: the receiver's own ceiling;
#   - `gzip -6 -c FILE > /dev/null` alone, the floor of the gzip fetch.
# Targets: plain fetch at least 0.7 of the raw TLS sender's rate, gzip fetch at least 0.8 of
# gzip's rate alone.
#
#   bench/files_throughput.sh [MiB] [ROUNDS]   (defaults 256 and 3; the file is Base64 text of
#                                              random bytes)
#
# On a shared two-core machine a single run of either sender swings by a factor of two with
# where the scheduler puts the sender and the receiver, so the plain ratio is taken between the
# best round of each; every round is shown.
#
# The agent is a MinSizeRel build, stripped, without sanitizers, logging to a file at every
# level as in the other benchmarks; see bench/common.sh for AGENT_BIN and BENCH_BUILD. Exit
# status 0 when measured, whatever the figures.
set -euo pipefail
MIB=${1:-256}
ROUNDS=${2:-3}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bench_prepare stream_sink
PLAIN_PORT=$(bench_free_port)

# Base64 text: 3 random bytes give 4 characters, with no line breaks.
head -c $((MIB * 1024 * 1024 / 4 * 3)) /dev/urandom | base64 -w0 >"$WORK/file"
"$PYTHON" - "$BENCH_REPO/tools" "$WORK" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import avro_codec
work = sys.argv[2]
codec = avro_codec.Codec()
for name, compressed in (("plain", False), ("gzip", True)):
    with open(f"{work}/get-{name}", "wb") as out:
        out.write(codec.get_file_request("f1", path=f"{work}/file", compressed=compressed)[1])
EOF

source "$(dirname "${BASH_SOURCE[0]}")/sink.sh"
sink_start files "$WORK/get-plain" "$WORK/get-gzip" "$WORK/part" "$ROUNDS"
bench_start_agent WS_TIMEOUT=3600

# Each plain fetch, then the same messages from memory over TLS.
for ((round = 1; round <= ROUNDS; round++)); do
  sink_follow "EVENT round $round"
  sink_send tls "raw-tls-$round" "/files?clientId=raw&streamId=raw-tls-$round" "$WORK/part" "${R[plain-1-parts]}"
  sink_continue
done
sink_follow "EVENT done"

# Without TLS: the receiver's ceiling.
sink_send plain raw-plain "/files?clientId=raw&streamId=raw-plain" "$WORK/part" "${R[plain-1-parts]}"

start=$(date +%s.%N)
gzip -6 -c "$WORK/file" >/dev/null
gzip_seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')

file_bytes=$(stat -c %s "$WORK/file")
rate() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN {print (r >= t) ? "ok" : "MISSED"}'; }
row() { printf '%-40s %10s %12s %10s %12s\n' "$@"; }
cpu() { awk -v t="$1" -v s="$2" 'BEGIN {printf "%.0f%%", t / s}'; }

echo
echo "file: $((file_bytes / 1048576)) MiB of Base64 text; parts of 4096 bytes"
row "" "seconds" "MiB/s (file)" "messages" "agent CPU"
best_plain="" best_raw=""
for ((round = 1; round <= ROUNDS; round++)); do
  p=${R[plain-$round-seconds]} t=${R[raw-tls-$round-seconds]}
  row "round $round: agent GetFile plain" "$p" "$(rate "$file_bytes" "$p")" "${R[plain-$round-parts]}" \
    "$(cpu "${TICKS[plain-$round]}" "$p")"
  row "round $round: raw TLS sender, same" "$t" "$(rate "$file_bytes" "$t")" "${R[raw-tls-$round-messages]}" ""
  best_plain=$(awk -v a="$p" -v b="${best_plain:-$p}" 'BEGIN {print (a < b) ? a : b}')
  best_raw=$(awk -v a="$t" -v b="${best_raw:-$t}" 'BEGIN {print (a < b) ? a : b}')
done
row "best agent GetFile plain" "$best_plain" "$(rate "$file_bytes" "$best_plain")" "" ""
row "best raw TLS sender" "$best_raw" "$(rate "$file_bytes" "$best_raw")" "" ""
row "receiver ceiling: same, no TLS" "${R[raw-plain-seconds]}" \
  "$(rate "$file_bytes" "${R[raw-plain-seconds]}")" "${R[raw-plain-messages]}" ""
row "agent GetFile gzip" "${R[gzip-seconds]}" "$(rate "$file_bytes" "${R[gzip-seconds]}")" \
  "${R[gzip-parts]}" "$(cpu "${TICKS[gzip]}" "${R[gzip-seconds]}")"
row "gzip -6 -c FILE > /dev/null alone" "$gzip_seconds" "$(rate "$file_bytes" "$gzip_seconds")" "" ""
echo
plain_ratio=$(ratio "$best_raw" "$best_plain")
gzip_ratio=$(ratio "$gzip_seconds" "${R[gzip-seconds]}")
ceiling_ratio=$(ratio "${R[raw-plain-seconds]}" "$best_raw")
echo "plain fetch / raw TLS sender:    $plain_ratio (target 0.7, best round of each) $(verdict "$plain_ratio" 0.7)"
echo "gzip fetch / gzip alone:         $gzip_ratio (target 0.8) $(verdict "$gzip_ratio" 0.8)"
echo "raw TLS sender / ceiling:        $ceiling_ratio (below 1: the receiver is not the limit)"
