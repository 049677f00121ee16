#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs every test: unit and
# live-agent integration tests, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the end-to-end tests through nginx.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/install-deps.sh"

jobs=$(nproc)

build() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

build "$top/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$top/build/test" && ctest --output-on-failure --timeout 600)

# The end-to-end and package tests exercise deployment, not memory safety:
# they run once, against the regular build above.
build "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DKVA_SANITIZE=ON
(cd "$top/build/sanitize" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --timeout 600 -LE "e2e|package|bench")

echo "all tests passed"
