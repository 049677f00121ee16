#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The agent behind a real nginx with TLS client certificates, driven by curl:
# nginx's own certificate refusals, then the cases every front end shares
# (front_end.sh): the agent's refusals, test, exec and put requests, archive
# unpacking by the sample put wrapper, and methods nginx must not pass on.
#
#   nginx_agent_test.sh AGENT_BINARY
set -uo pipefail

agent=${1:?usage: nginx_agent_test.sh AGENT_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../deploy/local-stack.sh"
. "$here/check.sh"
. "$here/front_end.sh"

front_setup nginx "$agent"

# nginx checks the certificate after the handshake and answers with 400.
http "" -X POST "/?transactionId=nocert&action=test"
expect_equal "nginx refuses a client without a certificate" 400 "$STATUS"
expect_contains "nginx names the missing certificate" "No required SSL certificate was sent" "$BODY"

http foreign-client --user "$credentials" -X POST "/?transactionId=foreign&action=test"
expect_equal "nginx refuses a certificate of a CA outside the root chain" 400 "$STATUS"
expect_contains "nginx names the certificate error" "The SSL certificate error" "$BODY"
expect_lacks "clients nginx refused never reach the agent" "Verifying client connection" "$(agent_log)"

front_cases

check_summary
