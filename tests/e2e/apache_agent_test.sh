#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The agent behind a real Apache httpd (mod_ssl, mod_proxy_fcgi) with TLS
# client certificates, with the site of deploy/apache filled in for a free
# loopback port: Apache's own certificate refusals, then the cases every
# front end shares (front_end.sh).
#
#   apache_agent_test.sh AGENT_BINARY
set -uo pipefail

agent=${1:?usage: apache_agent_test.sh AGENT_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../deploy/local-stack.sh"
. "$here/check.sh"
. "$here/front_end.sh"

if ! command -v apache2 >/dev/null; then
    echo "skipped: apache2 is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi

front_setup apache "$agent"

# SSLVerifyClient require at the virtual host: a client without an acceptable
# certificate fails in the handshake, before any HTTP exchange.
refusals=(
    "|no client certificate|alert certificate required"
    "foreign-client|a certificate of a CA outside the root chain|alert unknown ca"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r client what alert <<<"$row"
    http "$client" --user "$credentials" -X POST "/?transactionId=refused&action=test"
    expect_contains "Apache refuses $what in the handshake" "curl failed" "$STATUS"
    expect_contains "Apache's TLS alert for $what" "$alert" "$STATUS"
done
expect_lacks "clients Apache refused never reach the agent" "Verifying client connection" "$(agent_log)"

front_cases

check_summary
