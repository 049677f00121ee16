#!/usr/bin/env bash
# Long fuzzing campaign: scripts/fuzz-campaign.sh [seconds-per-target] [runs]
#
# Builds the libFuzzer targets with clang (build-fuzz beside the sources) and
# runs each until it has made `runs` executions or spent `seconds-per-target`,
# whichever comes first (defaults: 900 s, 10000000 runs). At most
# KVA_FUZZ_PARALLEL targets (default 2) run at a time, one process each.
# KVA_FUZZ_TARGETS picks targets (default: all of them).
#
# Everything goes to /var/tmp/kva-fuzz: the corpus that grows from one
# campaign to the next (corpus/<target>, started from the checked-in seeds),
# and per campaign a directory with each target's log and any crashing input.
# Prints per target: executions, seconds, executions per second, crashes and
# leaks. Exits 1 when any target crashed or leaked.
set -euo pipefail

seconds=${1:-900}
runs=${2:-10000000}
parallel=${KVA_FUZZ_PARALLEL:-2}
# The slowest target first, so that the others share the second slot.
read -r -a targets <<<"${KVA_FUZZ_TARGETS:-auth query base64 exec plain_name fastcgi}"

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-fuzz"
state=/var/tmp/kva-fuzz
campaign="$state/$(date +%Y%m%d-%H%M%S)"

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVA_BUILD_FUZZ=ON -DKVA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/%/_fuzzer}"

mkdir -p "$campaign"
# The agent's scratch files (key file, log) are rewritten for nearly every
# input: memory is much faster for them than the disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

run_target() {
  local name=$1
  local corpus="$state/corpus/$name"
  mkdir -p "$corpus"
  local status=0
  local limits=()
  # Every malformed key-file line writes a log line (open, write, close): long
  # inputs only add more lines of the same kinds, at a tenth of the speed.
  [ "$name" = auth ] && limits=(-max_len=256)
  "$build/tests/fuzz/${name}_fuzzer" "${limits[@]}" -runs="$runs" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$campaign/$name-" \
    "$corpus" "$top/tests/fuzz/corpus/$name" >"$campaign/$name.log" 2>&1 || status=$?
  echo "$status" >"$campaign/$name.status"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  echo "$(date +%T) fuzzing $name"
  run_target "$name" &
done
wait

# libFuzzer's closing statistics, or "?" when the target died before them.
final_stat() {
  local value
  value=$(sed -n "s/^stat::$1: *//p" "$2" | tail -n 1)
  echo "${value:-?}"
}

failed=0
printf '\n%-12s %12s %8s %10s %8s %6s\n' target executions seconds exec/s crashes leaks
for name in "${targets[@]}"; do
  log="$campaign/$name.log"
  executions=$(final_stat number_of_executed_units "$log")
  rate=$(final_stat average_exec_per_sec "$log")
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  leaks=$(grep -c "ERROR: LeakSanitizer" "$log" || true)
  crashes=$(find "$campaign" -maxdepth 1 -name "$name-*" ! -name "$name-leak-*" | wc -l)
  if [ "$(cat "$campaign/$name.status")" -ne 0 ] && [ "$crashes" -eq 0 ] && [ "$leaks" -eq 0 ]; then
    crashes=1
  fi
  [ "$crashes" -eq 0 ] && [ "$leaks" -eq 0 ] || failed=1
  printf '%-12s %12s %8s %10s %8s %6s\n' "$name" "$executions" "${elapsed:-?}" "$rate" "$crashes" "$leaks"
done
echo "logs and crashing inputs: $campaign"
exit "$failed"
