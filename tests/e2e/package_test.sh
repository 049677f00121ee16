#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Builds the Debian package from a configured build tree, installs it with
# apt-get, checks the installed layout, starts the installed agent with the
# command line of the installed systemd unit (there may be no systemd to do
# it) behind nginx with the installed site, sends a test and a put request,
# and purges the package again.
#
#   package_test.sh BUILD_DIR
set -uo pipefail

build_dir=${1:?usage: package_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../deploy/local-stack.sh"
. "$here/check.sh"

package=kva-agent
unit=/lib/systemd/system/kva-agent.service
site=/etc/nginx/sites-available/kva-agent

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root to install a package"
    exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    echo "skipped: $package is installed on this machine already; this test would replace and purge it"
    exit 77
fi

work=$(mktemp -d /tmp/kva-package.XXXXXX)
chmod 0755 "$work"
installed=false
made_runtime_dir=false
agent_pid=""
agent_root=""
runtime_dir=""

apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=120 "$@"
}

cleanup() {
    kva_stop_pid "$KVA_RUN/nginx.pid" "$KVA_RUN/nginx.conf"
    if [ -n "$agent_pid" ] && ! kva_gone "$agent_pid"; then
        kill -TERM "$agent_pid" 2>/dev/null
        kva_wait_for "the installed agent to end" kva_gone "$agent_pid" || kill -KILL "$agent_pid" 2>/dev/null
    fi
    if $installed; then
        [ -z "$agent_root" ] || rm -f "$agent_root/internal/rootchain.pem"
        apt_get purge "$package" >/dev/null 2>&1
    fi
    $made_runtime_dir && rm -rf "$runtime_dir"
    rm -rf "$work"
}
trap cleanup EXIT

fail_setup() {
    echo "setup failed: $*"
    exit 1
}

port=$(kva_free_port) || fail_setup "no free port"
kva_stack_init "$work" "$port"

cpack -G DEB -B "$work/package" --config "$build_dir/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail_setup "cpack: $(cat "$work/cpack.log")"
deb=$(find "$work/package" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
[ -n "$deb" ] || fail_setup "cpack made no ${package}_*.deb"

installed=true
apt_get install "$deb" >"$work/apt.log" 2>&1 || fail_setup "apt-get install: $(cat "$work/apt.log")"

# --- what the package installed ------------------------------------------------

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
agent_binary=${exec_start%% *}
basedir=$(sed -n 's/.*--basedir \([^ ]*\).*/\1/p' <<<"$exec_start")
socket=$(sed -n 's/.*--socket \([^ ]*\).*/\1/p' <<<"$exec_start")
agent_root=$(dirname "$basedir")
runtime_dir=$(dirname "$socket")

expect_true "the unit starts an installed agent binary" test -x "$agent_binary"
expect_equal "the site passes requests to the unit's socket" \
    "fastcgi_pass unix:$socket;" "$(grep -o 'fastcgi_pass [^;]*;' "$site")"
expect_contains "the service account exists and cannot log in" ":/usr/sbin/nologin" "$(getent passwd kvaadm)"
group=$(id -gn kvaadm 2>/dev/null)
layout=$(stat -c '%n %U:%G %a' "$agent_root"/{www,tmp,logs,internal} "$agent_root/internal/agent_put_wrapper.sh")
expect_equal "the agent tree belongs to kvaadm and nobody else reads it" \
    "$agent_root/www kvaadm:$group 700
$agent_root/tmp kvaadm:$group 700
$agent_root/logs kvaadm:$group 700
$agent_root/internal root:$group 750
$agent_root/internal/agent_put_wrapper.sh root:$group 750" "$layout"
expect_true "the utility directory exists" test -d /opt/kva/admin/bin
expect_true "the site is not enabled without certificates" test ! -e /etc/nginx/sites-enabled/kva-agent
expect_equal "the site and the wrapper are conffiles" \
    "$site
$agent_root/internal/agent_put_wrapper.sh" "$(dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF {print $1}')"

# --- the installed agent at work -------------------------------------------------

kva_make_pki || fail_setup "certificates"
install -o root -g "$group" -m 0640 "$KVA_PKI/rootchain.pem" "$agent_root/internal/rootchain.pem"
if [ ! -d "$runtime_dir" ]; then
    mkdir -p "$runtime_dir"
    made_runtime_dir=true
fi

# The installed site with this test's port, certificate and logs.
sed -e "s|^\( *listen \)[^ ;]*|\1127.0.0.1:$port|" \
    -e "s|^\( *ssl_certificate \).*|\1$KVA_PKI/server.crt;|" \
    -e "s|^\( *ssl_certificate_key \).*|\1$KVA_PKI/server.key;|" \
    -e "s|^\( *access_log \).*|\1$KVA_RUN/access.log;|" \
    -e "s|^\( *error_log \).*|\1$KVA_RUN/error.log;|" \
    "$site" >"$work/site.conf"
mkdir -p "$KVA_RUN"

read -r -a agent_command <<<"$exec_start"
"${agent_command[@]}" >"$work/agent.out" 2>&1 &
agent_pid=$!
kva_wait_for "the installed agent's socket" test -S "$socket" || fail_setup "agent: $(cat "$work/agent.out")"
kva_start_nginx "$work/site.conf" || fail_setup "nginx: $(cat "$KVA_RUN/nginx-error.log" 2>/dev/null)"

http client -X POST "/?transactionId=package-test&action=test"
expect_equal "the installed agent answers a test request" "200 OK" "$STATUS $BODY"
expect_contains "the installed agent logs to its tree" "Transaction package-test started" \
    "$(cat "$agent_root/logs/agent.log" 2>/dev/null)"

printf 'payload\n' >"$work/payload.txt"
tar -cf "$work/payload.tar" -C "$work" payload.txt
http client -X PUT --data-binary "@$work/payload.tar" "/?transactionId=package-put&action=put&file=payload.tar&tar=yes"
expect_equal "the installed put wrapper unpacks an archive" "200 OK" "$STATUS $BODY"
expect_true "the unpacked file belongs to kvaadm" \
    test "$(stat -c %U "$agent_root/tmp/package-put/payload.txt" 2>/dev/null)" = kvaadm

# --- removal ----------------------------------------------------------------------

kva_stop_pid "$KVA_RUN/nginx.pid" "$KVA_RUN/nginx.conf"
kill -TERM "$agent_pid" 2>/dev/null
kva_wait_for "the installed agent to end" kva_gone "$agent_pid"
rm -f "$agent_root/internal/rootchain.pem"
apt_get purge "$package" >"$work/apt.log" 2>&1
expect_equal "the package purges cleanly" 0 "$?"
installed=false
expect_true "the purge removes the agent and its working data" \
    test ! -e "$agent_binary" -a ! -e "$agent_root/tmp" -a ! -e "$agent_root/logs" -a ! -e "$unit"

check_summary
