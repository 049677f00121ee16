# shellcheck shell=bash
# The figures of the intake, sourced by run.sh after its servers run (it uses
# run.sh's helpers: record, say, start_server, stop_server, make_agent_root,
# in_turn, field):
#   trickle    `test` latency (p50, p99) of keyed requests at 50 req/s while
#              200 connections without the key trickle their variables, one
#              byte each a second: one process and --workers 4, each beside
#              the same load without them, measured in the same round;
#              and the serving processes' resident memory per trickling
#              connection
#   flood      log growth while a client sends keyless requests as fast as
#              the agent refuses them, for 5 s
# intake_rows writes their table rows.

if [ "$smoke" = 1 ]; then
  trickle_load=0.5 flood_seconds=0.5 tricklers=20
else
  trickle_load=8 flood_seconds=5 tricklers=200
fi
open_loop=$(cd "$bin/../tests/restart" 2>/dev/null && pwd)/kva_open_loop
[ -x "$open_loop" ] || { echo "missing program: $open_loop (target restart_programs)" >&2; exit 1; }
untrusted_answer=$'Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\n[AGENT][SYSTEM ERROR]: Untrusted front end'

# The resident memory of an agent's serving processes: the process itself
# and, with --workers, its children.
serving_rss_kib() { # PID
  local pid total=0
  for pid in "$1" $(pgrep -P "$1"); do
    total=$((total + $(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

say "figure: keyed test latency while $tricklers keyless connections trickle their variables"
for workers in 1 4; do
  make_agent_root "$work/trickle-$workers"
  start_server "trickle-$workers" "$agent" --socket "$work/sock/trickle-$workers.sock" --no-daemon \
    --basedir "$work/trickle-$workers/www" --socket-mode 666 --workers "$workers"
done
for _ in $(seq 2000); do [ -S "$work/sock/trickle-1.sock" ] && [ -S "$work/sock/trickle-4.sock" ] && break; sleep 0.005; done
# The keyed load for $trickle_load s; its summary line into intake_summary.
intake_load() { # SOCKET
  rm -f "$work/intake-load.in"
  mkfifo "$work/intake-load.in"
  "$open_loop" --rate 50 --deadline-ms 120000 --unix "$1" --param "KVA_FRONT_END_KEY=$front_end_key" \
    <"$work/intake-load.in" >"$work/intake-load.out" 2>>"$work/intake-load.log" &
  intake_load_pid=$!
  pids+=("$intake_load_pid")
  # The load runs until its input closes.
  exec {intake_load_fd}>"$work/intake-load.in"
  sleep "$trickle_load"
  exec {intake_load_fd}>&-
  wait "$intake_load_pid"
  intake_summary=$(grep '^summary ' "$work/intake-load.out")
  [ "$(field failed "$intake_summary")" = 0 ] ||
    { echo "keyed requests failed: $intake_summary $(grep -m3 '^failed ' "$work/intake-load.out")" >&2; exit 1; }
}
for round in $(seq "$rounds"); do
  for workers in $(in_turn "$round" 1 4); do
    sock=$work/sock/trickle-$workers.sock
    intake_load "$sock"
    record trickle "workers-$workers-alone-p50" "$round" "$(field p50_ms "$intake_summary")"
    record trickle "workers-$workers-alone-p99" "$round" "$(field p99_ms "$intake_summary")"
    rm -f "$work/trickle.in"
    mkfifo "$work/trickle.in"
    "$bin/bench_tool" trickle "$sock" "$tricklers" 1000 <"$work/trickle.in" >"$work/trickle.out" &
    trickle_pid=$!
    pids+=("$trickle_pid")
    before_kib=$(serving_rss_kib "${server_pids[trickle-$workers]}")
    exec {trickle_fd}>"$work/trickle.in"
    # Every trickling connection accepted and waiting before the load begins.
    sleep 1
    record trickle "workers-$workers-kib-per-connection" "$round" \
      "$(awk -v a="$(serving_rss_kib "${server_pids[trickle-$workers]}")" -v b="$before_kib" -v n="$tricklers" \
        'BEGIN { printf "%.3f", (a - b) / n }')"
    intake_load "$sock"
    exec {trickle_fd}>&-
    wait "$trickle_pid"
    record trickle "workers-$workers-p50" "$round" "$(field p50_ms "$intake_summary")"
    record trickle "workers-$workers-p99" "$round" "$(field p99_ms "$intake_summary")"
  done
done
for workers in 1 4; do stop_server "${server_pids[trickle-$workers]}"; done

say "figure: log growth during a ${flood_seconds} s keyless flood"
make_agent_root "$work/flood"
start_server flood "$agent" --socket "$work/sock/flood.sock" --no-daemon --basedir "$work/flood/www" --socket-mode 666
for _ in $(seq 2000); do [ -S "$work/sock/flood.sock" ] && break; sleep 0.005; done
flood_log=$work/flood/logs/agent.log
for round in $(seq "$rounds"); do
  before=$(stat -c %s "$flood_log" 2>/dev/null || echo 0)
  line=$("$bin/bench_client" --wait-ms 10000 --socket "$work/sock/flood.sock" --seconds "$flood_seconds" \
    --query "transactionId=flood&action=test" --expect-raw "$untrusted_answer")
  # The counts of the flood's last second are logged once it has passed.
  sleep 1.2
  after=$(stat -c %s "$flood_log" 2>/dev/null || echo 0)
  record flood requests-per-second "$round" \
    "$(awk -v n="$(field requests "$line")" -v s="$(field seconds "$line")" 'BEGIN { printf "%.3f", n / s }')"
  record flood log-kib-per-second "$round" \
    "$(awk -v b=$((after - before)) -v s="$(field seconds "$line")" 'BEGIN { printf "%.3f", b / 1024 / s }')"
done
stop_server "${server_pids[flood]}"

intake_rows() {
  row "\`test\` with the key, 50 req/s, beside $tricklers trickling keyless connections" "one process: p50, ms (reported)" 2 "$(of trickle workers-1-p50)"
  row "" "one process: p99, ms" 2 "$(of trickle workers-1-p99)" "≤" 10
  row "" "one process without them: p50, ms (reported)" 2 "$(of trickle workers-1-alone-p50)"
  row "" "one process without them: p99, ms (reported)" 2 "$(of trickle workers-1-alone-p99)"
  row "" "--workers 4: p50, ms (reported)" 2 "$(of trickle workers-4-p50)"
  row "" "--workers 4: p99, ms" 2 "$(of trickle workers-4-p99)" "≤" 10
  row "" "--workers 4 without them: p50, ms (reported)" 2 "$(of trickle workers-4-alone-p50)"
  row "" "--workers 4 without them: p99, ms (reported)" 2 "$(of trickle workers-4-alone-p99)"
  row "" "agent memory per trickling connection, one process: KiB (reported)" 1 "$(of trickle workers-1-kib-per-connection)"
  row "" "agent memory per trickling connection, --workers 4: KiB (reported)" 1 "$(of trickle workers-4-kib-per-connection)"
  row "keyless flood for ${flood_seconds} s, direct" "requests refused per second (reported)" 0 "$(of flood requests-per-second)"
  row "" "log growth, KiB/s" 2 "$(of flood log-kib-per-second)" "≤" 16
}
