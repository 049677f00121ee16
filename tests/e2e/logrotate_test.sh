#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The package's log rotation (deploy/logrotate) on a live agent: logrotate -f
# with the rotation filled in for this test's agent root moves the log aside
# compressed, whole; the agent's next line lands in the new file, which has
# the owner and mode the agent gives its log; an empty log is not rotated.
#
#   logrotate_test.sh AGENT_BINARY
set -uo pipefail

agent=${1:?usage: logrotate_test.sh AGENT_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../deploy/local-stack.sh"
. "$here/check.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (the agent starts as root and switches to kvaadm)"
    exit 77
fi
PATH=$PATH:/usr/sbin
if ! command -v logrotate >/dev/null; then
    echo "skipped: logrotate is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi

work=$(mktemp -d /tmp/kva-logrotate.XXXXXX)
cleanup() {
    kva_stop_stack
    rm -rf "$work"
}
trap cleanup EXIT

fail_setup() {
    echo "setup failed: $*"
    exit 1
}

chmod 0755 "$work"
port=$(kva_free_port) || fail_setup "no free port"
kva_stack_init "$work" "$port"
kva_ensure_account
kva_make_pki || fail_setup "certificates"
kva_prepare_root || fail_setup "agent root"
# The umask systemd gives a service, which makes the agent's log 0644.
umask 022
kva_start_agent "$agent" || fail_setup "agent start: $(cat "$KVA_RUN/agent.out" 2>/dev/null)"
kva_start_nginx || fail_setup "nginx start"

log=$KVA_ROOT/logs/agent.log
config=$work/logrotate.conf
state=$work/logrotate.state
kva_render "$KVA_DEPLOY_DIR/logrotate/kva-agent.in" "$config" KVA_AGENT_ROOT="$KVA_ROOT"
chmod 0644 "$config"

rotate() {
    logrotate -f -s "$state" "$config" 2>&1
}

for transaction in before-1 before-2 before-3; do
    http client -X POST "/?transactionId=$transaction&action=test"
    expect_equal "request $transaction before the rotation" "200 OK" "$STATUS $BODY"
done
cp "$log" "$work/log-before"
agent_file=$(stat -c '%U:%G %a' "$log")

rotate_output=$(rotate)
expect_equal "logrotate rotates the live agent's log without complaint" "" "$rotate_output"
expect_equal "the rotated log is compressed and holds every line written before" \
    "$(cat "$work/log-before")" "$(zcat "$log.1.gz" 2>&1)"
expect_equal "the new log has the owner and mode the agent gives its log" \
    "$agent_file" "$(stat -c '%U:%G %a' "$log" 2>&1)"
expect_equal "the new log starts empty" 0 "$(stat -c %s "$log" 2>&1)"

rotate_output=$(rotate)
expect_true "an empty log is not rotated" test ! -e "$log.2.gz"
expect_equal "the rotated log stays as it was" "$(cat "$work/log-before")" "$(zcat "$log.1.gz" 2>&1)"

http client -X POST "/?transactionId=after&action=test"
expect_equal "the agent serves after the rotation" "200 OK" "$STATUS $BODY"
expect_contains "the next request's lines land in the new log" "Transaction after started" "$(cat "$log")"
expect_lacks "the new log holds nothing from before the rotation" "before-" "$(cat "$log")"
expect_lacks "nothing of the new request went to the rotated log" "Transaction after" "$(zcat "$log.1.gz")"

cp "$log" "$work/log-after"
rotate_output=$(rotate)
expect_equal "a second rotation keeps the first one's file, one number on" \
    "$(cat "$work/log-before")" "$(zcat "$log.2.gz" 2>&1)"
expect_equal "the second rotation holds the lines written in between" \
    "$(cat "$work/log-after")" "$(zcat "$log.1.gz" 2>&1)"

check_summary
