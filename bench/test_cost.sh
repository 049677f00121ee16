#!/bin/bash
# What one `test` request costs two agent.cgi builds beside the filesystem
# responder: requests/s and CPU time per request of each server, measured in
# alternating rounds (one serving process each, bench_client on the socket),
# the ratio of each agent to the responder per round, and the system calls per
# request of each agent (strace -c -f over COUNT requests).
#
#   bench/test_cost.sh BEFORE-AGENT AFTER-AGENT [ROUNDS] [SECONDS] [COUNT]
#
# As root, with the service account kvaadm, strace, and bench_client and
# bench_responder built (-DKVA_BUILD_BENCH=ON; BENCH_BIN=dir overrides
# build/test/bench). Prints one line per round and server, then the medians.
set -euo pipefail

before=$(realpath "$1")
after=$(realpath "$2")
rounds=${3:-5}
seconds=${4:-3}
count=${5:-2000}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BENCH_BIN:-$top/build/test/bench}

work=$(mktemp -d /tmp/kva-test-cost.XXXXXX)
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
declare -A server_pid
wait_for_socket() { # NAME
  for _ in $(seq 200); do
    [ -S "$work/sock/$1.sock" ] && return
    sleep 0.05
  done
  echo "$1 did not start: $(cat "$work/$1.out")" >&2
  return 1
}
start_agent() { # NAME BINARY
  local name=$1 root=$work/$1
  mkdir -p "$root"/{www,tmp,logs,internal}
  (umask 077; printf '%s' "$key" >"$root/internal/front_end_key")
  chown -R kvaadm: "$root"
  "$2" --socket "$work/sock/$name.sock" --no-daemon --basedir "$root/www" --socket-mode 666 \
    >>"$work/$name.out" 2>&1 &
  pids+=("$!")
  server_pid[$name]=$!
  wait_for_socket "$name"
}
start_responder() { # NAME
  local name=$1
  mkdir -p "$work/$name"/{tmp,logs}
  chown -R kvaadm: "$work/$name"
  setpriv --reuid=kvaadm --regid=kvaadm --init-groups -- "$bin/bench_responder" --mode fs \
    --socket "$work/sock/$name.sock" --root "$work/$name" >>"$work/$name.out" 2>&1 &
  pids+=("$!")
  server_pid[$name]=$!
  wait_for_socket "$name"
  chmod 666 "$work/sock/$name.sock"
}

cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
client() { # NAME ARGS...: the client on NAME's socket, every answer checked
  local name=$1
  shift
  "$bin/bench_client" --wait-ms 10000 --param "KVA_FRONT_END_KEY=$key" --socket "$work/sock/$name.sock" \
    --query "transactionId=bench&action=test" --expect-raw $'Content-type: text/html\n\nOK' "$@"
}
measure() { # NAME: "requests/s CPU-µs-per-request"
  local line start end
  start=$(cpu_ticks "${server_pid[$1]}")
  line=$(client "$1" --seconds "$seconds")
  end=$(cpu_ticks "${server_pid[$1]}")
  awk -v line="$line" -v t=$((end - start)) -v hz="$hz" 'BEGIN {
    split(line, f, /[ =]/); n = f[2]; s = f[4]
    printf "%.0f %.2f\n", n / s, t * 1e6 / hz / n }'
}
syscalls() { # NAME: system calls per request
  local name=$1 tracer
  client "$name" --count 50 >/dev/null
  strace -c -f -p "${server_pid[$name]}" -o "$work/$name.strace" &
  tracer=$!
  # strace attaches before it writes anything: wait for the process to be traced.
  for _ in $(seq 200); do
    [ "$(awk '/^TracerPid:/ { print $2 }' "/proc/${server_pid[$name]}/status")" != 0 ] && break
    sleep 0.05
  done
  client "$name" --count "$count" >/dev/null
  kill -INT "$tracer"
  wait "$tracer" || true
  awk -v n="$count" '$NF == "total" { printf "%.2f\n", $4 / n }' "$work/$name.strace"
}

start_agent before "$before"
start_agent after "$after"
start_responder responder
: >"$work/rounds"
for round in $(seq "$rounds"); do
  for name in before responder after; do
    result=$(measure "$name")
    echo "round $round $name: ${result% *} requests/s, ${result#* } µs CPU per request"
    echo "$round $name $result" >>"$work/rounds"
  done
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() { # NAME COLUMN
  awk -v name="$1" -v column="$2" '$2 == name { print $column }' "$work/rounds"
}
ratio() { # NAME COLUMN: per round NAME ÷ responder
  awk -v name="$1" -v column="$2" '$2 == name { a[$1] = $column } $2 == "responder" { r[$1] = $column }
    END { for (k in a) printf "%.2f\n", a[k] / r[k] }' "$work/rounds"
}
for name in before after responder; do
  echo "median $name: $(column "$name" 3 | median) requests/s, $(column "$name" 4 | median) µs CPU per request"
done
for name in before after; do
  echo "median $name ÷ responder: rate $(ratio "$name" 3 | median), CPU $(ratio "$name" 4 | median)"
done
for name in before after; do
  echo "system calls per request, $name: $(syscalls "$name")"
done
