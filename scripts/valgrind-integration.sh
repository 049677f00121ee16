#!/usr/bin/env bash
# Runs the live-agent tests (integration, protocol over FastCGI, faults and the
# bad input table) with every agent they start running under valgrind, then
# reads every valgrind log: no invalid access, no use of uninitialised values,
# no definite or indirect leak may be reported.
#
# The tests stop each agent with SIGTERM, on which the request loop ends and
# the agent returns from main, so valgrind's leak check runs at its exit.
#
#   scripts/valgrind-integration.sh
#   VALGRIND_BUILD_DIR=/path scripts/valgrind-integration.sh   (default build/valgrind)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${VALGRIND_BUILD_DIR:-$top/build/valgrind}
logs=$build/valgrind-logs

"$top/scripts/install-deps.sh"

# valgrind and the sanitizers do not mix: a plain build.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVA_SANITIZE=OFF
suites=(tests/integration/kva_integration_tests tests/protocol/kva_protocol_live_tests tests/faults/kva_fault_tests)
targets=()
for suite in "${suites[@]}"; do targets+=("$(basename "$suite")"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

rm -rf "$logs"
mkdir -p "$logs"
# The agent gives up root before it forks its children, and valgrind opens a
# log of its own for every forked process.
chmod 1777 "$logs"

export KVA_AGENT_WRAPPER="valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --trace-children=no --log-file=$logs/vg.%p.log"

failed=0
for suite in "${suites[@]}"; do
  echo "== $suite under valgrind"
  "$build/$suite" || failed=1
done

# A log with an error summary belongs to a process that ended under valgrind:
# an agent, or a child that could not exec its program. Children that did
# exec leave only valgrind's banner.
checked=0
bad=()
for log in "$logs"/vg.*.log; do
  [ -e "$log" ] || continue
  grep -q "ERROR SUMMARY:" "$log" || continue
  checked=$((checked + 1))
  if ! grep -q "ERROR SUMMARY: 0 errors" "$log" ||
     grep -Eq "definitely lost: [1-9]|indirectly lost: [1-9]|Invalid (read|write|free)|uninitialised|Mismatched free" "$log"; then
    bad+=("$log")
  fi
done

exited=$(grep -l "HEAP SUMMARY" "$logs"/vg.*.log 2>/dev/null | wc -l)
echo "valgrind: $checked processes checked ($exited with a heap summary), ${#bad[@]} with errors or leaks; logs in $logs"
for log in "${bad[@]}"; do
  echo "---- $log"
  cat "$log"
done

if [ "$checked" -eq 0 ]; then
  echo "valgrind: no agent ended under valgrind: nothing was checked" >&2
  exit 1
fi
if [ "${#bad[@]}" -ne 0 ] || [ "$failed" -ne 0 ]; then
  echo "valgrind: FAILED" >&2
  exit 1
fi
echo "valgrind: passed"
