#!/usr/bin/env bash
# The local API under clients that ask for a large system log and never read the answer: the
# agent's resident set before and while 30 such clients hold their connections to a 20 MiB log,
# and whether a well-behaved "/status" client is answered meanwhile. Exit status 1 when the
# resident set grows by 10 MiB or more, or "/status" is not answered.
#
#   bench/stalled_log_clients.sh [clients] [log MiB]     (default 30 clients, 20 MiB)
#
# See bench/common.sh for AGENT_BIN and BENCH_BUILD.
set -euo pipefail
CLIENTS=${1:-30}
LOG_MIB=${2:-20}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bench_prepare
bench_start_service
mkdir -p "$WORK/sim/vtrl/logs"
"$PYTHON" -c "
import sys
line = b'Dec 15 11:00:00 gateway daemon[42]: a line of the system log, as long as most of them\n'
with open(sys.argv[1], 'wb') as f:
    for _ in range(int(sys.argv[2]) * 1024 * 1024 // len(line)):
        f.write(line)" "$WORK/sim/vtrl/logs/messages" "$LOG_MIB"
bench_start_agent
bench_wait_registrations 1 15
sleep 1
before=$(kib_of "$AGENT_PID" Rss)

# The stalled clients: each sends its request and then sleeps with the connection open.
"$PYTHON" - "$WORK/agent.sock" "$CLIENTS" <<'PY' &
import socket, sys, time
conns = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(sys.argv[1])
    s.sendall(b"GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n")
    conns.append(s)
time.sleep(8)
PY
STALLED=$!
BENCH_PIDS+=("$STALLED")
sleep 3
during=$(kib_of "$AGENT_PID" Rss)
status=$("$PYTHON" - "$WORK/agent.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
reply = b""
try:
    while chunk := s.recv(4096):
        reply += chunk
except OSError:
    pass
print(reply.split(b"\r\n", 1)[0].decode(errors="replace"))
PY
)
wait "$STALLED" || true
growth=$((during - before))
echo "clients holding \"/logs\" of a ${LOG_MIB} MiB log: $CLIENTS"
echo "resident set before:  $before KiB"
echo "resident set during:  $during KiB (growth $growth KiB, limit 10240 KiB)"
echo "\"/status\" meanwhile:  ${status:-no answer}"
kill -0 "$AGENT_PID" || { echo "the agent ended" >&2; exit 1; }
[ "$growth" -lt 10240 ] && [[ "$status" == "HTTP/1.1 200"* ]]
