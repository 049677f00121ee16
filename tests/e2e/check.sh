# shellcheck shell=bash
# Assertions and HTTP helpers for the end-to-end tests (sourced). Each
# assertion prints "ok - NAME" or "not ok - NAME" with the reason;
# check_summary prints "N passed, N failed" and gives the exit status.

check_passed=0
check_failed=0

check_pass() {
    check_passed=$((check_passed + 1))
    printf 'ok - %s\n' "$1"
}

check_fail() {
    check_failed=$((check_failed + 1))
    printf 'not ok - %s\n' "$1"
    shift
    printf '    %s\n' "$@"
}

# expect_equal NAME EXPECTED ACTUAL
expect_equal() {
    if [ "$2" == "$3" ]; then
        check_pass "$1"
    else
        check_fail "$1" "expected: $2" "actual:   $3"
    fi
}

# expect_contains NAME NEEDLE HAYSTACK
expect_contains() {
    if [[ $3 == *"$2"* ]]; then
        check_pass "$1"
    else
        check_fail "$1" "expected to contain: $2" "actual: $3"
    fi
}

# expect_lacks NAME NEEDLE HAYSTACK
expect_lacks() {
    if [[ $3 != *"$2"* ]]; then
        check_pass "$1"
    else
        check_fail "$1" "expected not to contain: $2" "actual: $3"
    fi
}

# expect_true NAME COMMAND...
expect_true() {
    local name=$1
    shift
    if "$@"; then
        check_pass "$name"
    else
        check_fail "$name" "command failed: $*"
    fi
}

check_summary() {
    printf '%d passed, %d failed\n' "$check_passed" "$check_failed"
    [ "$check_failed" -eq 0 ] && [ "$check_passed" -gt 0 ]
}

# http CLIENT [CURL OPTIONS...] PATH_AND_QUERY: sends a request through
# kva_curl and sets STATUS, HEADERS and BODY.
# shellcheck disable=SC2034 # the tests read them
http() {
    local scratch
    scratch=$(mktemp -d)
    STATUS=$(kva_curl "$1" --max-time 60 -D "$scratch/headers" -o "$scratch/body" -w '%{http_code}' "${@:2}" \
        2>"$scratch/error") ||
        STATUS="curl failed: $(cat "$scratch/error")"
    HEADERS=$(tr -d '\r' <"$scratch/headers" 2>/dev/null || true)
    BODY=$(cat "$scratch/body" 2>/dev/null || true)
    rm -rf "$scratch"
}
