# shellcheck shell=bash
# The figures of restarts and of several serving processes, sourced by run.sh
# after its servers run (it uses run.sh's helpers: record, client, say,
# start_server, stop_server, make_agent_root, in_turn, field, cpu_ticks):
#   restart-*  requests failed per restart and the longest answer, under an
#              open-loop load of `test` requests through nginx, with the
#              socket held across agents (as systemd's socket unit holds it)
#              and with the agent's own socket
#   beside     `test` latency while another request runs a long utility:
#              --workers 4 beside one process
#   parallel   exec throughput of 4 parallel clients: --workers 4 and one
#              process
# restart_rows writes their table rows.

restart_bin=$(cd "$bin/../tests/restart" 2>/dev/null && pwd) ||
  { echo "missing the restart programs beside $bin (target restart_programs)" >&2; exit 1; }
for program in "$restart_bin/kva_socket_holder" "$restart_bin/kva_open_loop"; do
  [ -x "$program" ] || { echo "missing program: $program" >&2; exit 1; }
done

restart_rate=200
if [ "$smoke" = 1 ]; then
  restarts=1 restart_gap=0.5 inflight_ms=500 beside_ms=1500 beside_load=0.5 parallel_seconds=0.5
else
  restarts=3 restart_gap=2 inflight_ms=3000 beside_ms=10000 beside_load=8 parallel_seconds=3
fi
restart_sock=$work/sock/restart.sock
"$bin/bench_tool" exec-body "$utility_name" 0 sleep "$inflight_ms" >"$work/inflight.json"
"$bin/bench_tool" exec-body "$utility_name" 0 sleep "$beside_ms" >"$work/beside.json"

# The load runs until its input closes: a FIFO kept open meanwhile.
load_start() { # ARGS...: kva_open_loop at $restart_rate with ARGS
  rm -f "$work/load.in"
  mkfifo "$work/load.in"
  "$restart_bin/kva_open_loop" --rate "$restart_rate" --deadline-ms 120000 "$@" \
    <"$work/load.in" >"$work/load.out" 2>>"$work/load.log" &
  load_pid=$!
  pids+=("$load_pid")
  exec {load_fd}>"$work/load.in"
}
load_finish() { # the load's summary line into load_summary
  exec {load_fd}>&-
  wait "$load_pid"
  load_summary=$(grep '^summary ' "$work/load.out")
}

# A request in flight: an exec of the sleeping utility, begun once its
# transaction directory exists.
inflight_start() { # SOCKET ROOT
  client --socket "$1" --count 1 --query "transactionId=inflight&action=exec" --body-file "$work/inflight.json" \
    --expect-exec-output $'slept\n' >/dev/null &
  inflight_pid=$!
  for _ in $(seq 2000); do [ -d "$2/tmp/inflight" ] && return; sleep 0.005; done
  echo "the request in flight did not begin" >&2
  return 1
}

# The holder's answers, one a line, on the coprocess's output.
holder_do() { # COMMAND...: prints the holder's answer
  local reply
  echo "$*" >&"${holder[1]}"
  read -r reply <&"${holder[0]}"
  echo "$reply"
}

# KIND: now (a stop and a start at once), later (a start $restart_gap s
# after the stop), inflight (a stop with a request in flight, a start at once).
restart_held() {
  local root=$work/restart-held
  make_agent_root "$root"
  coproc holder { exec "$restart_bin/kva_socket_holder" "$restart_sock" kvaadm kvaadm 666 4096 quiet 2>>"$work/holder.log"; }
  local ready
  read -r ready <&"${holder[0]}"
  [ "$ready" = ready ] || { echo "the holder did not start: $ready" >&2; return 1; }
  local command="start $agent --socket $restart_sock --no-daemon --basedir $root/www"
  [[ $(holder_do "$command") = started* ]] || { echo "the agent did not start under the holder" >&2; return 1; }
  load_start --http "$port" --path /restart
  sleep 1
  for _ in $(seq "$restarts"); do
    [ "$1" != inflight ] || inflight_start "$restart_sock" "$root"
    holder_do stop >/dev/null
    [ "$1" != later ] || sleep "$restart_gap"
    [[ $(holder_do "$command") = started* ]] || { echo "the agent did not start under the holder" >&2; return 1; }
    [ "$1" != inflight ] || wait "$inflight_pid"
    sleep 1
  done
  load_finish
  grep '^failed ' "$work/load.out" | cut -d' ' -f3- | sort | uniq -c >>"$out/restart-failures.log" || true
  holder_do quit >/dev/null || true
  wait "$holder_PID" 2>/dev/null || true
}
restart_own() {
  local root=$work/restart-own
  make_agent_root "$root"
  local command=("$agent" --socket "$restart_sock" --no-daemon --basedir "$root/www" --socket-mode 666)
  start_server restart-own "${command[@]}"
  for _ in $(seq 2000); do [ -S "$restart_sock" ] && break; sleep 0.005; done
  load_start --http "$port" --path /restart
  sleep 1
  for _ in $(seq "$restarts"); do
    [ "$1" != inflight ] || inflight_start "$restart_sock" "$root"
    stop_server "$server_pid"
    [ "$1" != later ] || sleep "$restart_gap"
    # Not with the load's input: the load ends when that closes.
    start_server restart-own "${command[@]}" {load_fd}>&-
    [ "$1" != inflight ] || wait "$inflight_pid"
    sleep 1
  done
  load_finish
  stop_server "$server_pid"
}

say "figure: $restarts restart(s) of each kind under $restart_rate test requests/s through nginx"
for round in $(seq "$rounds"); do
  for kind in now later inflight; do
    for socket in $(in_turn "$round" held own); do
      "restart_$socket" "$kind"
      record "restart-$kind" "$socket-failed" "$round" \
        "$(awk -v f="$(field failed "$load_summary")" -v n="$restarts" 'BEGIN { printf "%.3f", f / n }')"
      record "restart-$kind" "$socket-longest" "$round" "$(field longest_ms "$load_summary")"
    done
  done
done

beside_seconds=$(awk -v m="$beside_ms" 'BEGIN { print m / 1000 }')
say "figure: test latency while another request runs a $beside_seconds s utility"
for workers in 1 4; do
  make_agent_root "$work/beside-$workers"
  start_server "beside-$workers" "$agent" --socket "$work/sock/beside-$workers.sock" --no-daemon \
    --basedir "$work/beside-$workers/www" --socket-mode 666 --workers "$workers"
done
for _ in $(seq 2000); do [ -S "$work/sock/beside-1.sock" ] && [ -S "$work/sock/beside-4.sock" ] && break; sleep 0.005; done
for round in $(seq "$rounds"); do
  for workers in $(in_turn "$round" 1 4); do
    sock=$work/sock/beside-$workers.sock
    client --socket "$sock" --count 1 --query "transactionId=long&action=exec" --body-file "$work/beside.json" \
      --wait-ms $((beside_ms * 3)) --expect-exec-output $'slept\n' >/dev/null &
    long_pid=$!
    for _ in $(seq 2000); do [ -d "$work/beside-$workers/tmp/long" ] && break; sleep 0.005; done
    restart_rate=50 load_start --unix "$sock" --param "KVA_FRONT_END_KEY=$front_end_key"
    sleep "$beside_load"
    load_finish
    wait "$long_pid"
    [ "$(field failed "$load_summary")" = 0 ] ||
      { echo "test requests failed beside a long one: $load_summary $(grep -m3 '^failed ' "$work/load.out")" >&2; exit 1; }
    record beside "workers-$workers-p50" "$round" "$(field p50_ms "$load_summary")"
    record beside "workers-$workers-p99" "$round" "$(field p99_ms "$load_summary")"
  done
done
for workers in 1 4; do stop_server "${server_pids[beside-$workers]}"; done

say "figure: exec throughput of 4 parallel clients, --workers 4 and one process"
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
for workers in 1 4; do
  make_agent_root "$work/parallel-$workers"
  start_server "parallel-$workers" "$agent" --socket "$work/sock/parallel-$workers.sock" --no-daemon \
    --basedir "$work/parallel-$workers/www" --socket-mode 666 --workers "$workers"
done
for _ in $(seq 2000); do [ -S "$work/sock/parallel-1.sock" ] && [ -S "$work/sock/parallel-4.sock" ] && break; sleep 0.005; done
# The agent's CPU time, its serving processes' and their reaped utilities'
# included.
agent_ticks() { # PID
  local sum=0 child
  for child in "$1" $(pgrep -P "$1" || true); do sum=$((sum + $(cpu_ticks "$child"))); done
  echo "$sum"
}
parallel_rate() { # SOCKET PID: "requests/s cores-busy agent-cores"
  local i total=0 line before after begin end agent_before agent_after
  before=$(busy_ticks)
  agent_before=$(agent_ticks "$2")
  begin=$EPOCHREALTIME
  for i in 1 2 3 4; do
    client --socket "$1" --seconds "$parallel_seconds" --query "transactionId=par$i&action=exec" \
      --body-file "$work/hello.json" --expect-exec-output "$hello_output" >"$work/parallel-$i.out" &
    parallel_pids[i]=$!
  done
  for i in 1 2 3 4; do wait "${parallel_pids[i]}"; done
  end=$EPOCHREALTIME
  after=$(busy_ticks)
  agent_after=$(agent_ticks "$2")
  for i in 1 2 3 4; do
    line=$(cat "$work/parallel-$i.out")
    total=$((total + $(field requests "$line")))
  done
  awk -v n="$total" -v b="$begin" -v e="$end" -v t=$((after - before)) -v a=$((agent_after - agent_before)) \
    -v hz="$hz" 'BEGIN { printf "%.6f %.3f %.3f\n", n / (e - b), t / hz / (e - b), a / hz / (e - b) }'
}
for round in $(seq "$rounds"); do
  for workers in $(in_turn "$round" 1 4); do
    value=$(parallel_rate "$work/sock/parallel-$workers.sock" "${server_pids[parallel-$workers]}")
    read -r rate cores agent_cores <<<"$value"
    record parallel "workers-$workers" "$round" "$rate"
    record parallel "workers-$workers-cores" "$round" "$cores"
    record parallel "workers-$workers-agent-cores" "$round" "$agent_cores"
  done
done
for workers in 1 4; do stop_server "${server_pids[parallel-$workers]}"; done
rm -f "$work/inflight.json" "$work/beside.json"

restart_rows() {
  local kind label
  for kind in now later inflight; do
    case $kind in
      now) label="restart: stop and start at once, $restart_rate \`test\` req/s through nginx" ;;
      later) label="restart: start ${restart_gap} s after the stop" ;;
      inflight) label="restart: stop with a $(awk -v m="$inflight_ms" 'BEGIN { print m / 1000 }') s exec in flight" ;;
    esac
    row "$label" "held socket: failed requests per restart" 1 "$(of "restart-$kind" held-failed)" "≤" 0
    row "" "agent's own socket: failed requests per restart (reported)" 1 "$(of "restart-$kind" own-failed)"
    row "" "held socket: longest answer, ms (reported)" 0 "$(of "restart-$kind" held-longest)"
    row "" "agent's own socket: longest answer, ms (reported)" 0 "$(of "restart-$kind" own-longest)"
  done
  row "\`test\` beside a $beside_seconds s exec, direct, 50 req/s" "one process: p50, ms (reported)" 1 "$(of beside workers-1-p50)"
  row "" "one process: p99, ms (reported)" 1 "$(of beside workers-1-p99)"
  row "" "--workers 4: p50, ms (reported)" 2 "$(of beside workers-4-p50)"
  row "" "--workers 4: p99, ms" 2 "$(of beside workers-4-p99)" "≤" 10
  row "exec of a trivial utility, 4 parallel clients, req/s" "one process" 0 "$(of parallel workers-1)"
  row "" "--workers 4" 0 "$(of parallel workers-4)"
  row "" "--workers 4 ÷ one process" 2 "$(ratio_of parallel workers-4 workers-1)" "≥" 1.5
  row "" "cores busy, machine-wide: one process (reported)" 2 "$(of parallel workers-1-cores)"
  row "" "cores busy, machine-wide: --workers 4 (reported)" 2 "$(of parallel workers-4-cores)"
  row "" "cores used by the agent and its utilities: one process (reported)" 2 "$(of parallel workers-1-agent-cores)"
  row "" "cores used by the agent and its utilities: --workers 4 (reported)" 2 "$(of parallel workers-4-agent-cores)"
}
