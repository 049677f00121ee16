#!/bin/sh
# A short fuzzing run for CTest: run_short.sh TARGET SEEDS ARTIFACTS [SECONDS]
# New inputs go to a scratch directory, so the checked-in seeds stay as they
# are; a crashing input is kept in ARTIFACTS (and printed in Base64 when short).
set -eu

target=$1
seeds=$2
artifacts=$3
seconds=${4:-${KVA_FUZZ_SECONDS:-10}}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$target")-" "$work" "$seeds"
