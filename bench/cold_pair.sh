#!/bin/bash
# Two agent.cgi builds side by side on one large exec request each, cold: in
# every round both first serve other requests (a small exec, a test) and then
# stay idle for longer than they keep memory for the next large request
# (5 s), and then each gets one large request, beside the same bytes through
# a raw pipe in the same round. The order within a round alternates.
#
#   bench/cold_pair.sh BEFORE-AGENT AFTER-AGENT [out|in] [MIB] [ROUNDS]
#
# out: the utility writes MIB MiB to stdout (default 256); in: a command
# carries MIB MiB of input into a utility that discards it (default 64).
# As root, with the service account kvaadm and the bench programs built
# (-DKVA_BUILD_BENCH=ON; BIN=dir overrides build/test/bench). Prints one line
# per round and server (MiB/s, ratio to the round's raw pipe, the agent's CPU
# time with the utility's, and its own minor page faults), then the medians.
set -euo pipefail

before=$(realpath "$1")
after=$(realpath "$2")
mode=${3:-out}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$top/build/test/bench}
MiB=1048576
case $mode in
  out) bytes=$((${4:-256} * MiB)) ;;
  in) bytes=$((${4:-64} * MiB)) ;;
  *) echo "mode is out or in" >&2; exit 2 ;;
esac
rounds=${5:-5}
idle_seconds=6

work=$(mktemp -d /tmp/kva-cold-pair.XXXXXX)
chmod 755 "$work"
pids=()
utility="" utility_top=""
cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -z "$utility" ] || rm -f "$utility"
  if [ -n "$utility_top" ]; then
    local dir=/opt/kva/admin/bin
    while rmdir "$dir" 2>/dev/null && [ "$dir" != "$utility_top" ]; do dir=$(dirname "$dir"); done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

for dir in /opt/kva /opt/kva/admin /opt/kva/admin/bin; do
  if [ ! -d "$dir" ]; then utility_top=$dir; break; fi
done
mkdir -p /opt/kva/admin/bin
utility_name=kvacold-$$
utility=/opt/kva/admin/bin/$utility_name
install -m 755 "$bin/bench_utility" "$utility"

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

client() { "$bin/bench_client" --wait-ms 10000 --param "KVA_FRONT_END_KEY=$key" "$@"; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
minor_faults() { awk '{ print $10 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

"$bin/bench_tool" exec-body "$utility_name" 0 >"$work/hello.json"
if [ "$mode" = out ]; then
  "$bin/bench_tool" exec-body "$utility_name" 0 emit "$bytes" >"$work/large.json"
  check=(--expect-exec-pattern "$bytes")
  pipe=(pipe-out "$utility" "$bytes")
else
  "$bin/bench_tool" exec-body "$utility_name" "$bytes" discard >"$work/large.json"
  check=(--expect-exec-output "$bytes"$'\n')
  pipe=(pipe "$utility" "$bytes")
fi

other_work() { # NAME
  client --socket "$work/sock/$1.sock" --count 1 --query "transactionId=small&action=exec" \
    --body-file "$work/hello.json" --expect-exec-output $'Content-type: text/plain\n\nhello\n' >/dev/null
  client --socket "$work/sock/$1.sock" --count 1 --query "transactionId=small&action=test" \
    --expect-raw $'Content-type: text/html\n\nOK' >/dev/null
}
# NAME: "MiB/s CPU-ms minor-faults"
large_request() {
  local pid=${agent_pid[$1]} line ticks faults
  ticks=$(cpu_ticks "$pid")
  faults=$(minor_faults "$pid")
  line=$(client --socket "$work/sock/$1.sock" --count 1 --query "transactionId=big&action=exec" \
    --body-file "$work/large.json" "${check[@]}")
  awk -v b="$bytes" -v s="$(field seconds "$line")" -v t=$(($(cpu_ticks "$pid") - ticks)) -v hz="$hz" \
    -v f=$(($(minor_faults "$pid") - faults)) -v m=$MiB 'BEGIN { printf "%.1f %.0f %d\n", b / m / s, t * 1000 / hz, f }'
}

start_agent before "$before"
start_agent after "$after"
: >"$work/rounds"
for round in $(seq "$rounds"); do
  other_work before
  other_work after
  sleep "$idle_seconds"
  order=(pipe before after)
  [ $((round % 2)) = 1 ] || order=(after before pipe)
  declare -A result=()
  for name in "${order[@]}"; do
    if [ "$name" = pipe ]; then
      line=$("$bin/bench_tool" "${pipe[@]}")
      result[pipe]=$(awk -v b="$bytes" -v s="$(field seconds "$line")" -v m=$MiB 'BEGIN { printf "%.1f\n", b / m / s }')
    else
      result[$name]=$(large_request "$name")
    fi
  done
  echo "round $round: raw pipe ${result[pipe]} MiB/s"
  for name in before after; do
    read -r speed cpu faults <<<"${result[$name]}"
    ratio=$(awk -v a="$speed" -v p="${result[pipe]}" 'BEGIN { printf "%.3f", a / p }')
    echo "round $round $name: $speed MiB/s, $ratio of the raw pipe, $cpu ms CPU, $faults minor faults"
    echo "$name $speed $ratio $cpu $faults" >>"$work/rounds"
  done
done
median() { # NAME COLUMN
  awk -v name="$1" -v column="$2" '$1 == name { print $column }' "$work/rounds" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
for name in before after; do
  echo "median $name: $(median "$name" 2) MiB/s, $(median "$name" 3) of the raw pipe," \
    "$(median "$name" 4) ms CPU, $(median "$name" 5) minor faults"
done
sleep "$idle_seconds"
for name in before after; do
  echo "$name idle $idle_seconds s after the last round: VmRSS $(awk '/^VmRSS/ { print $2 }' "/proc/${agent_pid[$name]}/status") KiB," \
    "LazyFree $(awk '/^LazyFree/ { print $2 }' "/proc/${agent_pid[$name]}/smaps_rollup") KiB"
done
