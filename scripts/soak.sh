#!/usr/bin/env bash
# The full soak: builds the agent and the soak test, then runs the mixed load
# against a live agent with at least 100,000 measured requests and prints its
# figures. CTest runs the same test with a few thousand (label soak).
#
#   scripts/soak.sh                 100,000 requests
#   SOAK_REQUESTS=250000 scripts/soak.sh
#   SOAK_BUILD_DIR=/path scripts/soak.sh   build somewhere else (default build/soak)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
requests=${SOAK_REQUESTS:-100000}
build=${SOAK_BUILD_DIR:-$top/build/soak}

if [ "$(id -u)" -ne 0 ]; then
  echo "soak.sh: the agent starts as root and switches to kvaadm; run as root" >&2
  exit 1
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target kva_soak_tests

echo "soak: $requests measured requests against a live agent ($(date -u +%Y-%m-%dT%H:%M:%SZ))"
KVA_SOAK_REQUESTS=$requests "$build/tests/soak/kva_soak_tests"
