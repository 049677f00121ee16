#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The certificate recipe of deploy/OPERATORS.md, run as it is written: its CA,
# server and client certificates in front of a live agent behind nginx. The
# client gets through the agent's own issuer check, the server's certificate
# verifies for the recipe's name, and the recipe's server certificate cannot
# stand in for the client's.
#
#   recipe_test.sh AGENT_BINARY
set -uo pipefail

agent=${1:?usage: recipe_test.sh AGENT_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
operators=$here/../../deploy/OPERATORS.md
. "$here/../../deploy/local-stack.sh"
. "$here/check.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (the agent starts as root and switches to kvaadm)"
    exit 77
fi

work=$(mktemp -d /tmp/kva-recipe.XXXXXX)
chmod 0755 "$work"
cleanup() {
    kva_stop_stack
    rm -rf "$work"
}
trap cleanup EXIT

fail_setup() {
    echo "setup failed: $*"
    exit 1
}

# The fenced block after the marker line NAME in OPERATORS.md.
recipe() {
    sed -n "/^<!-- recipe: $1 -->\$/,/^\`\`\`\$/p" "$operators" | sed -e '1,2d' -e '$d'
}

recipe certificates >"$work/recipe.sh"
expect_contains "OPERATORS.md has the certificate recipe" "ZRB CA" "$(cat "$work/recipe.sh")"
server_name=$(sed -n 's/^server=//p' "$work/recipe.sh")
expect_true "the recipe names the server in one variable" test -n "$server_name"

mkdir -p "$work/made"
(cd "$work/made" && bash -e "$work/recipe.sh") >"$work/recipe.out" 2>&1
expect_equal "the recipe runs without an error" "0" "$?"
expect_equal "the recipe leaves the CA, the server's and the client's certificates and keys, nothing else" \
    "ca.crt ca.key ca.srl client.crt client.key server.crt server.key" \
    "$(find "$work/made" -mindepth 1 -printf '%f\n' | LC_ALL=C sort | paste -sd ' ')"
expect_equal "the recipe's keys are private" "600 600 600" \
    "$(stat -c %a "$work/made/ca.key" "$work/made/client.key" "$work/made/server.key" | paste -sd ' ')"

port=$(kva_free_port) || fail_setup "no free port"
kva_stack_init "$work/stack" "$port"
kva_ensure_account
mkdir -p "$KVA_PKI"
cp "$work/made"/{ca.crt,server.crt,server.key,client.crt,client.key} "$KVA_PKI/"
cp "$KVA_PKI/ca.crt" "$KVA_PKI/rootchain.pem"
# The recipe's server certificate offered as a client's.
cp "$KVA_PKI/server.crt" "$KVA_PKI/server-as-client.crt"
cp "$KVA_PKI/server.key" "$KVA_PKI/server-as-client.key"
kva_prepare_root || fail_setup "agent root"
kva_start_agent "$agent" || fail_setup "agent: $(cat "$KVA_RUN/agent.out" 2>/dev/null)"
kva_start_nginx "" || fail_setup "nginx: $(tail -5 "$KVA_RUN/nginx-error.log" 2>/dev/null)"

# recipe_request CLIENT: a test request by the recipe's server name, its
# certificate verified against the recipe's CA.
recipe_request() {
    STATUS=$(curl --silent --show-error --cacert "$KVA_PKI/ca.crt" --cert "$KVA_PKI/$1.crt" \
        --key "$KVA_PKI/$1.key" --resolve "$server_name:$port:127.0.0.1" -o "$work/body" -w '%{http_code}' \
        -X POST "https://$server_name:$port/?transactionId=recipe-$1&action=test" 2>&1)
    BODY=$(cat "$work/body" 2>/dev/null)
    rm -f "$work/body"
}

recipe_request client
expect_equal "the recipe's client is served through nginx with the recipe's server certificate" "200 OK" \
    "$STATUS $BODY"
expect_contains "the agent itself judged the recipe's client and trusted it" \
    "[INFO]: Trusted client connection" "$(cat "$KVA_ROOT/logs/agent.log")"

# The README's sample request is made with the recipe's files: it must reach
# the server by the name the recipe's certificate holds (an address would
# fail with curl's error 60), and the way it says to reach it from the server
# itself (--resolve) must work.
readme_sample=$(sed -n '/^## A sample request/,/^## /p' "$here/../../README.md")
readme_url=$(grep -o "https://[^/']*/" <<<"$readme_sample" | head -n 1)
expect_equal "README's sample request addresses the server by the recipe's name" "https://$server_name:8443/" \
    "$readme_url"
expect_contains "README's sample request uses the recipe's file names" \
    "--cert client.crt --key client.key --cacert ca.crt" "$readme_sample"
expect_contains "README says how to reach the name from the server itself" \
    "--resolve $server_name:8443:127.0.0.1" "$readme_sample"
STATUS=$(cd "$KVA_PKI" && curl --silent --cert client.crt --key client.key --cacert ca.crt \
    -X POST "https://127.0.0.1:$port/?transactionId=recipe-address&action=test" -o /dev/null -w '%{http_code}' 2>&1)
expect_equal "by its address the recipe's server certificate is refused, as README says (error 60)" "60 000" \
    "$? $STATUS"

recipe_request server-as-client
expect_true "the recipe's server certificate does not pass for the panel's client ($STATUS)" \
    test "$STATUS" != 200

check_summary
