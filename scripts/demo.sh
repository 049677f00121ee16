#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Brings the agent up on this machine behind its own nginx (or, with
# --apache, its own Apache httpd) on a loopback port, with a throw-away CA,
# and shows a test, an exec and a put request. scripts/demo-stop.sh stops it
# again.
#
#   demo.sh [--apache]
#
# Environment: KVA_DEMO_DIR (default /var/tmp/kva-demo), KVA_DEMO_PORT
# (default 8443), KVA_DEMO_PASSWORD (default demo-password), KVA_DEMO_BUILD_DIR
# (default build/), KVA_DEMO_SKIP_DEPS=1 to skip scripts/install-deps.sh.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/deploy/local-stack.sh"

front=nginx front_label=nginx
case "${1:-}" in
    --apache) front=apache front_label="Apache httpd" ;;
    "") ;;
    *)
        echo "usage: demo.sh [--apache]" >&2
        exit 2
        ;;
esac

demo_dir=${KVA_DEMO_DIR:-/var/tmp/kva-demo}
port=${KVA_DEMO_PORT:-8443}
user=panel
realm=agent
password=${KVA_DEMO_PASSWORD:-demo-password}
utility=/opt/kva/admin/bin/kva-demo-info

if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh must run as root (the agent starts as root and switches to kvaadm)" >&2
    exit 1
fi

if [ "${KVA_DEMO_SKIP_DEPS:-0}" != 1 ]; then
    "$top/scripts/install-deps.sh"
fi
kva_ensure_account

build_dir=${KVA_DEMO_BUILD_DIR:-$top/build}
kva_log "building agent.cgi in $build_dir"
cmake -S "$top" -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target agent.cgi -j "$(nproc)" >/dev/null
agent=$build_dir/agent.cgi

KVA_DEMO_DIR=$demo_dir "$top/scripts/demo-stop.sh" >/dev/null 2>&1 || true
kva_stack_init "$demo_dir" "$port"

if kva_listening "$port"; then
    echo "port $port is taken; choose another with KVA_DEMO_PORT" >&2
    exit 1
fi

kva_log "certificates in $KVA_PKI"
kva_make_pki
kva_log "agent root in $KVA_ROOT"
kva_prepare_root
kva_log "front-end key (only the front end may speak to the agent) in $KVA_ROOT/internal/front_end_key"
kva_add_access_key "$user" "$realm" "$password"

kva_log "sample utility $utility"
mkdir -p "$(dirname "$utility")"
cat >"$utility" <<'EOF'
#!/bin/sh
# Sample panel utility: shows how the agent called it.
echo "arguments: $*"
echo "account: $(id -un)"
echo "GREETING: ${GREETING:-unset}"
echo "input: $(cat)"
echo "files in $(pwd):"
find . -type f | sort
EOF
chmod 0755 "$utility"

kva_log "starting the agent and $front on 127.0.0.1:$port"
kva_start_agent "$agent"
if [ "$front" = apache ]; then
    kva_start_apache
else
    kva_start_nginx
fi

credentials="$user:$password"
show() {
    printf '\n$ %s\n' "$1"
    shift
    kva_curl client --user "$credentials" "$@"
    printf '\n'
}

show "test request" -X POST "/?transactionId=demo-test&action=test"
show "exec request" -X POST --data-binary \
    '[{"method":"exec","params":{"cmd":"kva-demo-info","args":["one","two"],"env":{"GREETING":"hello"},"input":"some input","id":"1"}}]' \
    "/?transactionId=demo-exec&action=exec"

archive=$KVA_RUN/demo-upload.tar.gz
mkdir -p "$KVA_RUN/demo-upload/docs"
echo "uploaded through the agent" >"$KVA_RUN/demo-upload/docs/readme.txt"
tar -czf "$archive" -C "$KVA_RUN/demo-upload" docs
show "put request (an archive, unpacked by agent_put_wrapper.sh)" -X PUT --data-binary "@$archive" \
    "/?transactionId=demo-put&action=put&file=upload.tar.gz&tar=1"
show "exec request in the same transaction (sees the unpacked files)" -X POST --data-binary \
    '[{"method":"exec","params":{"cmd":"kva-demo-info","id":"2"}}]' \
    "/?transactionId=demo-put&action=exec"

stop_command=$top/scripts/demo-stop.sh
[ "$demo_dir" = /var/tmp/kva-demo ] || stop_command="KVA_DEMO_DIR=$demo_dir $stop_command"

cat <<EOF

The agent runs behind $front_label on https://localhost:$port (agent log: $KVA_ROOT/logs/agent.log).
Try it yourself:

  curl --cacert $KVA_PKI/ca.crt --cert $KVA_PKI/client.crt --key $KVA_PKI/client.key \\
       --user '$credentials' -X POST 'https://localhost:$port/?transactionId=t1&action=test'

Stop it with: $stop_command
EOF
