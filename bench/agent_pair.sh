#!/bin/bash
# Two agent.cgi builds side by side: `test` requests/s and the agent's CPU time
# per request, one serving process each, measured in alternating rounds so that
# the shared machine's noise falls on both alike.
#
#   bench/agent_pair.sh BEFORE-AGENT AFTER-AGENT [ROUNDS] [SECONDS]
#
# As root, with the service account kvaadm and bench_client built
# (-DKVA_BUILD_BENCH=ON; CLIENT=path overrides build/test/bench/bench_client).
# Prints one line per round and agent, then the medians.
set -euo pipefail

before=$(realpath "$1")
after=$(realpath "$2")
rounds=${3:-5}
seconds=${4:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
client=${CLIENT:-$top/build/test/bench/bench_client}

work=$(mktemp -d /tmp/kva-agent-pair.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
mkdir -p "$work/sock"
chown kvaadm: "$work/sock"
declare -A agent_pid
start_agent() { # NAME BINARY
  local name=$1 root=$work/$1
  mkdir -p "$root"/{www,tmp,logs,internal}
  (umask 077; printf '%s' "$key" >"$root/internal/front_end_key")
  chown -R kvaadm: "$root"
  "$2" --socket "$work/sock/$name.sock" --no-daemon --basedir "$root/www" --socket-mode 666 \
    >>"$work/$name.out" 2>&1 &
  pids+=("$!")
  agent_pid[$name]=$!
  for _ in $(seq 200); do
    [ -S "$work/sock/$name.sock" ] && return
    sleep 0.05
  done
  echo "$name did not start: $(cat "$work/$name.out")" >&2
  return 1
}

cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
measure() { # NAME: "requests/s CPU-µs-per-request"
  local line start end
  start=$(cpu_ticks "${agent_pid[$1]}")
  line=$("$client" --wait-ms 10000 --param "KVA_FRONT_END_KEY=$key" --socket "$work/sock/$1.sock" \
    --seconds "$seconds" --query "transactionId=bench&action=test" --expect-raw $'Content-type: text/html\n\nOK')
  end=$(cpu_ticks "${agent_pid[$1]}")
  awk -v line="$line" -v t=$((end - start)) -v hz="$hz" 'BEGIN {
    split(line, f, /[ =]/); n = f[2]; s = f[4]
    printf "%.0f %.2f\n", n / s, t * 1e6 / hz / n }'
}

start_agent before "$before"
start_agent after "$after"
: >"$work/rounds"
for round in $(seq "$rounds"); do
  for name in before after; do
    result=$(measure "$name")
    echo "round $round $name: ${result% *} requests/s, ${result#* } µs CPU per request"
    echo "$name $result" >>"$work/rounds"
  done
done
median() { # NAME COLUMN
  awk -v name="$1" -v column="$2" '$1 == name { print $column }' "$work/rounds" | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
for name in before after; do
  echo "median $name: $(median "$name" 2) requests/s, $(median "$name" 3) µs CPU per request"
done
