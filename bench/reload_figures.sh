# shellcheck shell=bash
# The reload figure, sourced by run.sh after restart_figures.sh (it uses
# their helpers: load_start, load_finish, holder_do, record, field, client,
# in_turn, make_agent_root): `test` requests through nginx at the restart
# figures' rate while four utilities run, each in a serving process of its
# own, with the socket held across agents as systemd's socket unit holds it:
#   quiet    no event: the same load beside the same four utilities
#   reload   a reload (`agent.cgi ... --reload PID`, what ExecReload= runs)
#            a second into the load
#   restart  a stop and a start at once a second into the load (what
#            `systemctl restart` does): the stop waits for the utilities
# Every utility must be answered whole with code 0, in every case (else the
# run ends with an error); failed `test` requests are counted (their reasons
# in reload-failures.log). The load runs equally long in each case.
# reload_rows writes the table rows.

if [ "$smoke" = 1 ]; then
  reload_utility_ms=2000 reload_load_seconds=1.5
else
  reload_utility_ms=10000 reload_load_seconds=12
fi
reload_utilities=4
# Two processes more than the utilities hold, so that the load is served
# beside them without any event as well.
reload_workers=$((reload_utilities + 2))
"$bin/bench_tool" exec-body "$utility_name" 0 sleep "$reload_utility_ms" >"$work/reload-utility.json"

reload_utilities_start() { # ROOT: the utilities, begun once each one's transaction directory exists
  local i
  reload_utility_pids=()
  for i in $(seq "$reload_utilities"); do
    client --socket "$restart_sock" --count 1 --query "transactionId=reload-long-$i&action=exec" \
      --body-file "$work/reload-utility.json" --wait-ms $((reload_utility_ms * 3)) \
      --expect-exec-output $'slept\n' >/dev/null &
    reload_utility_pids+=("$!")
  done
  for i in $(seq "$reload_utilities"); do
    for _ in $(seq 2000); do [ -d "$1/tmp/reload-long-$i" ] && break; sleep 0.005; done
    [ -d "$1/tmp/reload-long-$i" ] || { echo "utility $i of the reload figure did not begin" >&2; return 1; }
  done
}
reload_utilities_wait() { # fails unless every utility was answered as expected
  local pid
  for pid in "${reload_utility_pids[@]}"; do
    wait "$pid" || { echo "a utility of the reload figure was not answered whole" >&2; return 1; }
  done
}

# Polls, since a process that is not this shell's child cannot be waited for.
reload_wait_gone() { # PID SECONDS
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "process $1 did not end within $2 s" >&2; return 1; }
    sleep 0.05
  done
}

# KIND: quiet, reload or restart; records the load's figures for it.
reload_case() {
  local kind=$1 root=$work/reload-$1 ready old_pid new_pid line
  local agent_args=(--socket "$restart_sock" --no-daemon --basedir "$root/www" --workers "$reload_workers")
  make_agent_root "$root"
  coproc holder { exec "$restart_bin/kva_socket_holder" "$restart_sock" kvaadm kvaadm 666 4096 quiet 2>>"$work/holder.log"; }
  read -r ready <&"${holder[0]}"
  [ "$ready" = ready ] || { echo "the holder did not start: $ready" >&2; return 1; }
  line=$(holder_do start "$agent" "${agent_args[@]}")
  [[ $line = started* ]] || { echo "the agent did not start under the holder: $line" >&2; return 1; }
  old_pid=${line#started }
  reload_utilities_start "$root"
  load_start --http "$port" --path /restart
  sleep 1
  case $kind in
    reload)
      # The command returns once the new agent serves; the old one goes on
      # with the utilities.
      # Not with the load's input: the load ends when that closes, and the
      # new agent would hold it.
      "$agent" "${agent_args[@]}" --reload "$old_pid" >>"$work/reload-agent.log" 2>"$work/reload.err" {load_fd}>&- ||
        { echo "the reload failed: $(cat "$work/reload.err")" >&2; return 1; }
      new_pid=$(sed -n 's/^Reloaded: agent \([0-9]*\) serves in place of agent [0-9]*$/\1/p' "$work/reload.err")
      [ -n "$new_pid" ] || { echo "the reload did not name the new agent: $(cat "$work/reload.err")" >&2; return 1; }
      pids+=("$new_pid")
      ;;
    restart)
      holder_do stop >/dev/null
      line=$(holder_do start "$agent" "${agent_args[@]}")
      [[ $line = started* ]] || { echo "the agent did not start again under the holder: $line" >&2; return 1; }
      ;;
  esac
  sleep "$(awk -v s="$reload_load_seconds" 'BEGIN { print s - 1 }')"
  load_finish
  reload_utilities_wait
  grep '^failed ' "$work/load.out" | cut -d' ' -f3- | sort | uniq -c | sed "s/^/$kind: /" \
    >>"$out/reload-failures.log" || true
  record reload "$kind-longest" "$round" "$(field longest_ms "$load_summary")"
  record reload "$kind-p99" "$round" "$(field p99_ms "$load_summary")"
  record reload "$kind-failed" "$round" "$(field failed "$load_summary")"
  if [ "$kind" = reload ]; then
    # The old agent ends once its utilities are answered; then the new one
    # is stopped as any agent is.
    reload_wait_gone "$old_pid" 60
    kill -TERM "$new_pid"
    reload_wait_gone "$new_pid" 60
  fi
  holder_do quit >/dev/null || true
  wait "$holder_PID" 2>/dev/null || true
}

say "figure: $restart_rate test requests/s through nginx beside $reload_utilities utilities of" \
  "$(awk -v m="$reload_utility_ms" 'BEGIN { print m / 1000 }') s: no event, a reload, a restart"
for round in $(seq "$rounds"); do
  for kind in $(in_turn "$round" quiet reload restart); do
    reload_case "$kind"
  done
done
rm -f "$work/reload-utility.json"

reload_rows() {
  local seconds
  seconds=$(awk -v m="$reload_utility_ms" 'BEGIN { print m / 1000 }')
  row "\`test\` through nginx, $restart_rate req/s, $reload_utilities utilities of $seconds s in flight" \
    "no event: p99, ms (reported)" 1 "$(of reload quiet-p99)"
  row "" "no event: longest, ms (reported)" 0 "$(of reload quiet-longest)"
  row "" "reload: p99, ms (reported)" 1 "$(of reload reload-p99)"
  row "" "reload: p99 less no event's, ms" 1 "$(reload_p99_excess)" "≤" 10
  row "" "reload: longest, ms (reported)" 0 "$(of reload reload-longest)"
  row "" "reload: failed requests" 0 "$(of reload reload-failed)" "≤" 0
  row "" "stop and start (systemctl restart): p99, ms (reported)" 0 "$(of reload restart-p99)"
  row "" "stop and start (systemctl restart): longest, ms (reported)" 0 "$(of reload restart-longest)"
}
# The reload's p99 less the quiet load's, per round.
reload_p99_excess() {
  awk -F'\t' '$1 == "reload" && $2 == "reload-p99" { R[$3] = $4 } $1 == "reload" && $2 == "quiet-p99" { Q[$3] = $4 }
    END { for (r in R) if (r in Q) printf "%.6f\n", R[r] - Q[r] }' "$results" | summary
}
