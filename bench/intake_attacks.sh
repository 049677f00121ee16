#!/bin/bash
# Two agent.cgi builds side by side under keyless attacks, in alternating
# rounds so that the shared machine's noise falls on both alike:
#
#   bench/intake_attacks.sh BEFORE-AGENT AFTER-AGENT MODE[,MODE...] [ROUNDS]
#
#   latency  keyed `test` p50/p99 at 50 req/s (kva_open_loop, straight to the
#            socket) alone and beside each keyless attack: 200 silent
#            connections, 200 trickling one byte a second (bench_tool trickle),
#            64 sending ~1 MiB of variables never ended, 20 sending
#            FCGI_GET_VALUES without reading the answers; one process and
#            --workers 4; beside them the cores the agent used during the
#            load and the connections the attack made a second (ATTACKS=
#            "alone vars" picks some)
#   memory   the agent's resident memory (VmRSS summed over its processes),
#            --workers 4: idle, the most while 1,024 keyless connections send
#            near-limit variables for 8 s, and 5 s after they close (all
#            processes, and the first one alone: the supervisor after, the
#            only process before)
#   stop     SIGTERM to exit with 300 silent connections, --stop-timeout 30
#   cpu      CPU time per `test` request (bench_client, a connection per
#            request; every process of the agent, reaped children included),
#            one process and --workers 4
#   syscalls system calls per `test` request, all processes (strace -c, one
#            process, one round)
#   kept     --workers 4: a `test` on a kept connection while a 2 s utility
#            runs in another request, beside one on a fresh connection (a
#            new kept connection each round, so it lands on any process)
#
# As root, with the service account kvaadm and the bench programs built
# (-DKVA_BUILD_BENCH=ON; BENCH_BIN=dir overrides build/dev/bench). Every
# answer is checked. Prints one line per measurement ("MODE BUILD ... value"),
# then the medians per build and the ratio after ÷ before of the medians.
set -euo pipefail

before=$(realpath "$1")
after=$(realpath "$2")
modes=$3
rounds=${4:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BENCH_BIN:-$top/build/dev/bench}
open_loop=$bin/../tests/restart/kva_open_loop
load_seconds=${LOAD_SECONDS:-5}
# The attacks need more than 1024 descriptors.
ulimit -n "$(ulimit -Hn)"
hard_fd_limit=$(ulimit -Hn)

work=$(mktemp -d /tmp/kva-intake-attacks.XXXXXX)
chmod 755 "$work"
pids=()
utility= utility_top=
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  [ -z "$utility" ] || rm -f "$utility"
  if [ -n "$utility_top" ]; then
    local dir=/opt/kva/admin/bin
    while rmdir "$dir" 2>/dev/null && [ "$dir" != "$utility_top" ]; do dir=$(dirname "$dir"); done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
mkdir -p "$work/sock"
chown kvaadm: "$work/sock"
results=$work/results
: >"$results"
say() { echo "$*" >&2; }
record() { # MODE BUILD WHAT VALUE
  echo "$1 $2 $3 $4" | tee -a "$results" >&2
}

declare -A agent_pid
# NAME BINARY ARGS...: an agent on $work/sock/NAME.sock with the descriptor
# limits a service gets by default: soft 1024, the hard limit as high as this
# shell's.
start_agent() {
  local name=$1 binary=$2 root=$work/$1
  shift 2
  rm -rf "$root"
  mkdir -p "$root"/{www,tmp,logs,internal}
  (umask 077; printf '%s' "$key" >"$root/internal/front_end_key")
  printf '#!/bin/sh\nexit 0\n' >"$root/internal/agent_put_wrapper.sh"
  chmod 755 "$root/internal/agent_put_wrapper.sh"
  chown -R kvaadm: "$root"
  rm -f "$work/sock/$name.sock"
  prlimit --nofile="1024:$hard_fd_limit" -- "$binary" --socket "$work/sock/$name.sock" --no-daemon \
    --basedir "$root/www" --socket-mode 666 "$@" >>"$work/$name.out" 2>&1 &
  pids+=("$!")
  agent_pid[$name]=$!
  for _ in $(seq 400); do
    [ -S "$work/sock/$name.sock" ] && return
    sleep 0.05
  done
  say "$name did not start: $(cat "$work/$name.out")"
  return 1
}
stop_agent() { # NAME
  kill -TERM "${agent_pid[$1]}" 2>/dev/null || true
  wait "${agent_pid[$1]}" 2>/dev/null || true
}
# The agent's processes: the one started and every descendant.
tree() { # PID
  local child
  echo "$1"
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}
rss_kib() { # PID
  local pid total=0
  for pid in $(tree "$1"); do
    total=$((total + $(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
own_rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { # PID: user and system time of the tree, reaped children included
  local pid total=0
  for pid in $(tree "$1"); do
    total=$((total + $(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
client() { # NAME ARGS...: bench_client on NAME's socket, every answer checked
  local name=$1
  shift
  "$bin/bench_client" --wait-ms 60000 --param "KVA_FRONT_END_KEY=$key" --socket "$work/sock/$name.sock" "$@"
}
test_client() { # NAME ARGS...
  client "$@" --query "transactionId=bench&action=test" --expect-raw $'Content-type: text/html\n\nOK'
}
field() { # NAME LINE: the value of NAME=VALUE in LINE
  sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"
}
in_turn() { # ROUND A B: both, the first one first in odd rounds
  if [ $(($1 % 2)) = 1 ]; then echo "$2 $3"; else echo "$3 $2"; fi
}

# --- an attack runs until its input closes
attack_start() { # KIND SOCKET
  rm -f "$work/attack.in"
  mkfifo "$work/attack.in"
  case $1 in
    silent) "$bin/bench_attack" hold "$2" 200 silent ;;
    trickle) "$bin/bench_tool" trickle "$2" 200 1000 ;;
    vars) "$bin/bench_attack" hold "$2" 64 vars 1040000 ;;
    manage) "$bin/bench_attack" hold "$2" 20 manage ;;
    memory) "$bin/bench_attack" hold "$2" 1024 vars 1040000 ;;
    stop) "$bin/bench_attack" hold "$2" 300 silent ;;
  esac <"$work/attack.in" >"$work/attack.out" &
  attack_pid=$!
  pids+=("$attack_pid")
  exec {attack_fd}>"$work/attack.in"
}
attack_end() {
  exec {attack_fd}>&-
  wait "$attack_pid"
}

# --- latency: keyed load for $load_seconds s; "p50 p99"
keyed_load() { # SOCKET
  local summary
  rm -f "$work/load.in"
  mkfifo "$work/load.in"
  "$open_loop" --rate 50 --deadline-ms 120000 --unix "$1" --param "KVA_FRONT_END_KEY=$key" \
    <"$work/load.in" >"$work/load.out" 2>>"$work/load.log" &
  local load_pid=$!
  pids+=("$load_pid")
  exec {load_fd}>"$work/load.in"
  sleep "$load_seconds"
  exec {load_fd}>&-
  wait "$load_pid"
  summary=$(grep '^summary ' "$work/load.out")
  [ "$(field failed "$summary")" = 0 ] ||
    { say "keyed requests failed: $summary $(grep -m3 '^failed ' "$work/load.out")"; exit 1; }
  echo "$(field p50_ms "$summary") $(field p99_ms "$summary")"
}
latency() {
  local round workers build attack result ticks
  for workers in 1 4; do
    for build in before after; do start_agent "$build-$workers" "${!build}" --workers "$workers"; done
  done
  for round in $(seq "$rounds"); do
    for workers in 1 4; do
      for attack in ${ATTACKS:-alone silent trickle vars manage}; do
        for build in $(in_turn "$round" before after); do
          sock=$work/sock/$build-$workers.sock
          [ "$attack" = alone ] || attack_start "$attack" "$sock"
          [ "$attack" = alone ] || sleep 1
          ticks=$(cpu_ticks "${agent_pid[$build-$workers]}")
          result=$(keyed_load "$sock")
          ticks=$(($(cpu_ticks "${agent_pid[$build-$workers]}") - ticks))
          record latency "$build" "workers-$workers-$attack-p50" "${result% *}"
          record latency "$build" "workers-$workers-$attack-p99" "${result#* }"
          record latency "$build" "workers-$workers-$attack-agent-cores" \
            "$(awk -v t="$ticks" -v hz="$hz" -v s="$load_seconds" 'BEGIN { printf "%.2f", t / hz / s }')"
          [ "$attack" = alone ] || {
            attack_end
            record latency "$build" "workers-$workers-$attack-connections-per-s" \
              "$(awk -v n="$(field connections "$(cat "$work/attack.out")")" -v s="$load_seconds" \
                'BEGIN { printf "%.0f", n / (s + 1) }')"
          }
        done
      done
    done
  done
  for workers in 1 4; do
    for build in before after; do stop_agent "$build-$workers"; done
  done
}

memory() {
  local round build idle most now sample
  for build in before after; do start_agent "$build-memory" "${!build}" --workers 4; done
  for round in $(seq "$rounds"); do
    for build in $(in_turn "$round" before after); do
      test_client "$build-memory" --count 20 >/dev/null
      idle=$(rss_kib "${agent_pid[$build-memory]}")
      idle_first=$(own_rss_kib "${agent_pid[$build-memory]}")
      attack_start memory "$work/sock/$build-memory.sock"
      most=0
      for sample in $(seq 16); do
        sleep 0.5
        now=$(rss_kib "${agent_pid[$build-memory]}")
        [ "$now" -le "$most" ] || most=$now
      done
      attack_end
      made=$(cat "$work/attack.out")
      sleep 5
      test_client "$build-memory" --count 20 >/dev/null
      now=$(rss_kib "${agent_pid[$build-memory]}")
      record memory "$build" idle-mib "$(awk -v k="$idle" 'BEGIN { printf "%.1f", k / 1024 }')"
      record memory "$build" most-above-idle-mib "$(awk -v k=$((most - idle)) 'BEGIN { printf "%.1f", k / 1024 }')"
      record memory "$build" after-above-idle-mib "$(awk -v k=$((now - idle)) 'BEGIN { printf "%.1f", k / 1024 }')"
      record memory "$build" after-above-idle-first-process-mib \
        "$(awk -v k=$(($(own_rss_kib "${agent_pid[$build-memory]}") - idle_first)) 'BEGIN { printf "%.1f", k / 1024 }')"
      record memory "$build" connections-made "$(field connections "$made")"
    done
  done
  for build in before after; do stop_agent "$build-memory"; done
}

stop() {
  local round build start end
  for round in $(seq "$rounds"); do
    for build in $(in_turn "$round" before after); do
      start_agent "$build-stop" "${!build}" --stop-timeout 30
      test_client "$build-stop" --count 5 >/dev/null
      attack_start stop "$work/sock/$build-stop.sock"
      sleep 1
      start=$(date +%s%N)
      kill -TERM "${agent_pid[$build-stop]}"
      wait "${agent_pid[$build-stop]}" || true
      end=$(date +%s%N)
      attack_end
      record stop "$build" sigterm-to-exit-ms $(((end - start) / 1000000))
    done
  done
}

cpu() {
  local round workers build start end line
  for workers in 1 4; do
    for build in before after; do start_agent "$build-cpu-$workers" "${!build}" --workers "$workers"; done
  done
  for round in $(seq "$rounds"); do
    for workers in 1 4; do
      for build in $(in_turn "$round" before after); do
        name=$build-cpu-$workers
        start=$(cpu_ticks "${agent_pid[$name]}")
        line=$(test_client "$name" --seconds 3)
        end=$(cpu_ticks "${agent_pid[$name]}")
        record cpu "$build" "workers-$workers-req-per-s" \
          "$(awk -v n="$(field requests "$line")" -v s="$(field seconds "$line")" 'BEGIN { printf "%.0f", n / s }')"
        record cpu "$build" "workers-$workers-us-per-request" \
          "$(awk -v n="$(field requests "$line")" -v t=$((end - start)) -v hz="$hz" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')"
      done
    done
  done
  for workers in 1 4; do
    for build in before after; do stop_agent "$build-cpu-$workers"; done
  done
}

# System calls per `test` request of every process of the agent (strace -c
# over 2,000 requests, one process): where the hop's CPU time goes.
syscalls() {
  local build name tracer pid attach
  for build in before after; do
    name=$build-syscalls
    start_agent "$name" "${!build}"
    test_client "$name" --count 50 >/dev/null
    attach=()
    for pid in $(tree "${agent_pid[$name]}"); do attach+=(-p "$pid"); done
    strace -c -f "${attach[@]}" -o "$work/$name.strace" &
    tracer=$!
    # strace has attached once the first process shows a tracer.
    for _ in $(seq 200); do
      [ "$(awk '/^TracerPid:/ { print $2 }' "/proc/${agent_pid[$name]}/status")" != 0 ] && break
      sleep 0.05
    done
    sleep 0.5
    test_client "$name" --count 2000 >/dev/null
    kill -INT "$tracer"
    wait "$tracer" || true
    record syscalls "$build" per-request "$(awk '$NF == "total" { printf "%.1f", $4 / 2000 }' "$work/$name.strace")"
    stop_agent "$name"
  done
}

# One trial: a fresh kept connection, then a 2 s utility in another request,
# then a `test` on the kept connection and one on a fresh connection.
kept_trial() { # BUILD ROUND
  local name=$1-kept line long which
  coproc keeper { "$bin/bench_attack" kept "$work/sock/$name.sock" "$key"; }
  pids+=("$keeper_PID")
  read -r line <&"${keeper[0]}"
  [ "$line" = ready ] || { say "kept connection: $line"; exit 1; }
  client "$name" --count 1 --query "transactionId=long&action=exec" --body-file "$work/long.json" \
    --expect-exec-output $'slept\n' >/dev/null &
  long=$!
  pids+=("$long")
  for _ in $(seq 2000); do [ -d "$work/$name/tmp/long" ] && break; sleep 0.005; done
  # Which goes first alternates: the first one shares the machine with the
  # utility's start.
  for which in $(in_turn "$2" k f); do
    echo "$which" >&"${keeper[1]}"
    read -r line <&"${keeper[0]}"
    record kept "$1" "${line% *}-ms" "${line#* }"
  done
  exec {keeper[1]}>&-
  wait "$keeper_PID"
  wait "$long"
}
kept() {
  local round build dir
  for dir in /opt/kva /opt/kva/admin /opt/kva/admin/bin; do
    if [ ! -d "$dir" ]; then utility_top=$dir; break; fi
  done
  utility=/opt/kva/admin/bin/kvabench-attacks-$$
  mkdir -p /opt/kva/admin/bin
  install -m 755 "$bin/bench_utility" "$utility"
  "$bin/bench_tool" exec-body "$(basename "$utility")" 0 sleep 2000 >"$work/long.json"
  for build in before after; do start_agent "$build-kept" "${!build}" --workers 4; done
  for round in $(seq "$rounds"); do
    for build in $(in_turn "$round" before after); do kept_trial "$build" "$round"; done
  done
  for build in before after; do stop_agent "$build-kept"; done
}

for mode in ${modes//,/ }; do
  case $mode in
    latency | memory | stop | cpu | kept | syscalls) say "mode $mode, $rounds round(s)"; "$mode" ;;
    *) say "unknown mode: $mode"; exit 2 ;;
  esac
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "medians: mode what before after after÷before (max before, max after)"
for what in $(awk '{ print $1 "/" $3 }' "$results" | sort -u); do
  mode=${what%%/*} name=${what#*/}
  b=$(awk -v m="$mode" -v n="$name" '$1 == m && $2 == "before" && $3 == n { print $4 }' "$results" | median)
  a=$(awk -v m="$mode" -v n="$name" '$1 == m && $2 == "after" && $3 == n { print $4 }' "$results" | median)
  bmax=$(awk -v m="$mode" -v n="$name" '$1 == m && $2 == "before" && $3 == n { print $4 }' "$results" | sort -g | tail -1)
  amax=$(awk -v m="$mode" -v n="$name" '$1 == m && $2 == "after" && $3 == n { print $4 }' "$results" | sort -g | tail -1)
  awk -v w="$mode $name" -v b="$b" -v a="$a" -v bm="$bmax" -v am="$amax" \
    'BEGIN { printf "%s %s %s %s (max %s, %s)\n", w, b, a, (b > 0 ? sprintf("%.2f", a / b) : "-"), bm, am }'
done
