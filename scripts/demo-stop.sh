#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Stops the agent and the front end (nginx or Apache httpd) that
# scripts/demo.sh started and removes its sample utility. With --purge the demo directory (certificates, agent tree,
# logs) goes too.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/deploy/local-stack.sh"

demo_dir=${KVA_DEMO_DIR:-/var/tmp/kva-demo}
purge=false
case "${1:-}" in
    --purge) purge=true ;;
    "") ;;
    *)
        echo "usage: demo-stop.sh [--purge]" >&2
        exit 2
        ;;
esac

kva_stack_init "$demo_dir" "${KVA_DEMO_PORT:-8443}"
kva_stop_stack
rm -f /opt/kva/admin/bin/kva-demo-info
if $purge; then
    rm -rf "$demo_dir"
fi
echo "demo stopped"
