# Shared by the stream benchmarks (sourced after bench/common.sh and bench_prepare stream_sink):
# runs bench/stream_sink.cpp as the service the agent dials, and raw senders against it.
#
# The receiver is a coprocess: its lines ("EVENT ...", "RESULT key value") are read from
# ${SINK[0]}, a line written to ${SINK[1]} lets it go on where it waits for a measurement.
# RESULT values land in R[key]; the agent's CPU ticks between "EVENT start NAME" and
# "RESULT NAME-seconds" land in TICKS[NAME].
declare -A R TICKS SINK_T0

# Starts the receiver on $PORT (TLS, the agent's management URL) and $PLAIN_PORT with a scenario
# and its arguments.
sink_start() {
  coproc SINK { "$WORK/stream_sink" serve "$PORT" "$PLAIN_PORT" "$WORK/certs/server.pem" \
    "$WORK/certs/server.key" "$@" 2>"$WORK/sink.err"; }
  BENCH_PIDS+=("$SINK_PID")
  sink_follow "EVENT listening"
}

# Reads the receiver's lines until one that starts with $1 (at most 10 minutes).
sink_follow() {
  local line key value
  for (( ; ; )); do
    if ! read -r -t 600 -u "${SINK[0]}" line; then
      echo "the receiver ended or went quiet before \"$1\":" >&2
      cat "$WORK/sink.err" >&2
      echo "agent log:" >&2
      tail -n 20 "$WORK/agent.log" >&2
      exit 1
    fi
    case $line in
      "EVENT start "*) SINK_T0[${line#EVENT start }]=$(ticks_of "$AGENT_PID") ;;
      "RESULT "*)
        read -r _ key value <<<"$line"
        R[$key]=$value
        if [[ $key == *-seconds && -n ${SINK_T0[${key%-seconds}]:-} ]]; then
          TICKS[${key%-seconds}]=$(($(ticks_of "$AGENT_PID") - SINK_T0[${key%-seconds}]))
        fi
        ;;
    esac
    [[ $line == "$1"* ]] && return 0
  done
}

# Lets the receiver go on after a measurement.
sink_continue() { echo go >&"${SINK[1]}"; }

# A raw sender: sink_send tls|plain NAME PATH_AND_QUERY MESSAGE_FILE|SIZE COUNT; NAME is the
# stream id in the query and starts with "raw". Waits for the receiver's figures.
sink_send() {
  local port=$PORT
  [ "$1" = plain ] && port=$PLAIN_PORT
  "$WORK/stream_sink" send 127.0.0.1 "$port" "$1" "$WORK/certs/ca.pem" "$3" "$4" "$5"
  sink_follow "RESULT $2-seconds"
}
