#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs every test: unit and
# live-agent integration tests, soak and fault tests, the end-to-end tests
# through nginx and the Debian package, the benchmarks' smoke run; the same
# suites again under AddressSanitizer and UndefinedBehaviorSanitizer; and a
# short run of every fuzz target.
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

build "$top/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVA_BUILD_BENCH=ON
(cd "$top/build/test" && ctest --output-on-failure --timeout 600)
# A test skipped for want of something on this machine says what (ctest
# shows skipped tests' output nowhere).
grep -h '^skipped: ' "$top/build/test/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u | sed 's/^/# /' || true

# The end-to-end and package tests exercise deployment, not memory safety:
# they run once, against the regular build above.
build "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DKVA_SANITIZE=ON
(cd "$top/build/sanitize" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --timeout 600 -LE "e2e|package|bench")

# The runner and the live agent once more on a machine whose every core is
# kept busy: their verdicts must not depend on how the scheduler treats the
# agent and its children.
busy=()
stop_busy() { [ "${#busy[@]}" -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
for _ in $(seq "$jobs"); do
  (while :; do :; done) &
  busy+=("$!")
done
(cd "$top/build/sanitize" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --timeout 600 -LE "e2e|package|bench|soak" \
  -R "^(RunProgramTest|PipesTest|RunLimitsTest|LiveAgent|RequestLoop|RequestLoopTimeouts|Intake|Startup|Workers|Stop|Reload|TransactionWait|Faults|BadInput)\.")
stop_busy
busy=()

# A short run of every fuzz target (clang's libFuzzer); scripts/fuzz-campaign.sh
# runs the long campaigns.
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVA_BUILD_FUZZ=ON
cmake --build "$top/build/fuzz" -j "$jobs" --target query_fuzzer base64_fuzzer auth_fuzzer exec_fuzzer plain_name_fuzzer fastcgi_fuzzer
(cd "$top/build/fuzz" && ctest --output-on-failure -L fuzz)

echo "all tests passed"
