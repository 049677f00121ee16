#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Builds the Debian package from a configured build tree and runs lintian on
# it, installs it with apt-get, checks the installed layout, starts the
# installed agent with the command line of the installed systemd unit (there
# may be no systemd to do it) behind nginx with the installed site, sends a
# test and a put request, then a test through the installed Apache site, runs the maintainer scripts' service actions against
# a stand-in systemd, upgrades to a newer build of the package, removes it
# (the agent's data stays) and purges it.
#
#   package_test.sh BUILD_DIR
set -uo pipefail

build_dir=${1:?usage: package_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../deploy/local-stack.sh"
. "$here/check.sh"

package=kva-agent
unit=/lib/systemd/system/kva-agent.service
socket_unit=/lib/systemd/system/kva-agent.socket
site=/etc/nginx/sites-available/kva-agent
apache_site=/etc/apache2/sites-available/kva-agent.conf
logrotate_config=/etc/logrotate.d/kva-agent
nginx_key_include=/etc/kva-agent/front-end-key.nginx
apache_key_include=/etc/kva-agent/front-end-key.apache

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
made_rootchain=false
agent_pid=""
agent_root=""
runtime_dir=""

apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=120 "$@"
}

cleanup() {
    kva_stop_pid "$KVA_RUN/nginx.pid" "$KVA_RUN/nginx.conf"
    kva_stop_pid "$KVA_RUN/apache.pid" "$KVA_RUN/apache.conf"
    if [ -n "$agent_pid" ] && ! kva_gone "$agent_pid"; then
        kill -TERM "$agent_pid" 2>/dev/null
        kva_wait_for "the installed agent to end" kva_gone "$agent_pid" || kill -KILL "$agent_pid" 2>/dev/null
    fi
    if $installed; then
        apt_get purge "$package" >/dev/null 2>&1
    fi
    # What the purge leaves for the operator and this test put there.
    if [ -n "$agent_root" ] && $made_rootchain; then
        rm -f "$agent_root/internal/rootchain.pem"
        rmdir "$agent_root/internal" "$agent_root" 2>/dev/null
    fi
    $made_runtime_dir && rm -rf "$runtime_dir"
    if ${made_textfile_dir:-false}; then
        rmdir "$textfile_dir" "$(dirname "$textfile_dir")" 2>/dev/null
    fi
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

# --- the package as built ---------------------------------------------------------

if command -v lintian >/dev/null; then
    # -I shows unused overrides, which lintian counts as information only.
    lintian_output=$(lintian --fail-on error -I "$deb" 2>&1)
    expect_equal "lintian finds no error in the package" 0 "$?"
    expect_lacks "lintian reports no error tag" "E: " "$lintian_output"
    expect_lacks "every lintian override is still needed and matches" "-override" "$lintian_output"
else
    check_fail "lintian is installed (scripts/install-deps.sh installs it)" "lintian: not found"
fi

# node_exporter's textfile directory, which the installation makes when
# missing and links to the agent's own metrics directory.
textfile_dir=/var/lib/prometheus/node-exporter
made_textfile_dir=false
[ -d "$textfile_dir" ] || made_textfile_dir=true
metrics_dir=/opt/kva_agent/metrics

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
expect_equal "the socket unit holds the unit's socket for the front ends' account" \
    "ListenStream=$socket SocketUser=www-data SocketGroup=www-data SocketMode=0660" \
    "$(grep -E '^(ListenStream|SocketUser|SocketGroup|SocketMode)=' "$socket_unit" | tr '\n' ' ' | sed 's/ $//')"
expect_contains "the service needs the socket unit" "Requires=kva-agent.socket" "$(cat "$unit")"
expect_lacks "no stop of the service removes the socket's directory" "RuntimeDirectory=" "$(grep -v '^#' "$unit")"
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

# --- the front-end key ---------------------------------------------------------

front_end_key=$(cat "$agent_root/internal/front_end_key" 2>/dev/null)
expect_true "the installation makes a random front-end key of 64 hexadecimal digits" \
    grep -qxE '[0-9a-f]{64}' <<<"$front_end_key"
expect_equal "the key file is root's, readable by kvaadm's group only; the sites' copies are root's alone" \
    "$agent_root/internal/front_end_key root:$group 640
$nginx_key_include root:root 600
$apache_key_include root:root 600" \
    "$(stat -c '%n %U:%G %a' "$agent_root/internal/front_end_key" "$nginx_key_include" "$apache_key_include")"
expect_equal "the nginx site's include sets the agent's key" "fastcgi_param KVA_FRONT_END_KEY \"$front_end_key\";" \
    "$(cat "$nginx_key_include")"
expect_equal "the Apache site's include sets the agent's key" "SetEnv KVA_FRONT_END_KEY \"$front_end_key\"" \
    "$(cat "$apache_key_include")"
expect_contains "the nginx site includes the key" "include $nginx_key_include;" "$(cat "$site")"
expect_contains "the Apache site includes the key" "Include $apache_key_include" "$(cat "$apache_site")"
expect_lacks "the installation never shows the key" "${front_end_key:0:16}" "$(cat "$work/apt.log")"
expect_true "the site is not enabled without certificates" test ! -e /etc/nginx/sites-enabled/kva-agent
expect_equal "the sites, the log rotation, the agent's options and the wrapper are conffiles" \
    "$site
$apache_site
$logrotate_config
/etc/default/kva-agent
$agent_root/internal/agent_put_wrapper.sh" "$(dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF {print $1}')"
expect_equal "the Apache site passes requests to the unit's socket" \
    "ProxyPass \"/\" \"unix:$socket|fcgi://kva-agent/\"" "$(grep -o 'ProxyPass "/" "[^"]*"' "$apache_site")"
expect_true "the Apache site is not enabled by the package" test ! -e /etc/apache2/sites-enabled/kva-agent.conf
if [ -x /usr/sbin/a2ensite ]; then
    expect_contains "the installation says how to enable the Apache site" "a2ensite kva-agent" "$(cat "$work/apt.log")"
fi
expect_contains "the log rotation names the agent's log" "$agent_root/logs/agent.log {" "$(cat "$logrotate_config")"
if command -v logrotate >/dev/null; then
    expect_equal "logrotate accepts the installed rotation" "" \
        "$(logrotate -d -s "$work/logrotate.state" "$logrotate_config" 2>&1 | grep -iE 'error|unknown|bad')"
fi
expect_equal "the installed agent tells the package's version" \
    "agent.cgi $(dpkg-query -W -f='${Version}' "$package")" "$("$agent_binary" --version 2>&1)"

# systemd need not run to check the unit.
if command -v systemd-analyze >/dev/null; then
    expect_equal "systemd reads the installed units without a complaint" "" \
        "$(systemd-analyze verify "$unit" "$socket_unit" 2>&1)"
fi
unit_keys=$(awk -F= '/^\[/ { section = $0 } /^(Restart|RestartPreventExitStatus|StartLimitIntervalSec|StartLimitBurst)=/ { print section " " $1 "=" $2 }' "$unit")
expect_equal "the unit brings the agent back after every exit but a refusal of its configuration, with a start-rate limit" \
    "[Unit] StartLimitIntervalSec=60
[Unit] StartLimitBurst=40
[Service] Restart=always
[Service] RestartPreventExitStatus=1" "$unit_keys"
start_burst=$(sed -n 's/^StartLimitBurst=//p' "$unit")
start_interval=$(sed -n 's/^StartLimitIntervalSec=//p' "$unit")
expect_contains "README states the unit's start limit" "$start_burst starts in $start_interval s" \
    "$(tr '\n' ' ' <"$here/../../README.md" | tr -s ' ')"
expect_contains "OPERATORS.md states the unit's start limit" "$start_burst starts within $start_interval seconds" \
    "$(tr '\n' ' ' <"$here/../../deploy/OPERATORS.md" | tr -s ' ')"
# The agent says a refused option once itself, in one line under systemd:
# a check after every stop would say it a second time.
expect_equal "the unit runs no option check after a stop" "" "$(grep '^ExecStopPost=' "$unit")"
# The operator's check (OPERATORS.md, "Options") on the unit's command line.
check_line="${exec_start%% *} --check-options ${exec_start#* }"
default_options=$(sh -c '. /etc/default/kva-agent && printf "%s" "$KVA_AGENT_OPTIONS"')
read -r -a check_command <<<"${check_line//\$KVA_AGENT_OPTIONS/$default_options}"
option_value() {
    sed -n "s/.*--$1 \([0-9]*\).*/\1/p" <<<"$default_options"
}
command_timeout=$(option_value command-timeout)
front_timeout=$(sed -n 's/^ *fastcgi_read_timeout \([0-9]*\)s;/\1/p' "$site")
apache_timeout=$(sed -n 's/.* timeout=\([0-9]*\) .*/\1/p' "$apache_site")
expect_true "the options limit a utility's run to less than the sites wait for an answer ($command_timeout s, nginx $front_timeout s, Apache $apache_timeout s)" \
    test "${command_timeout:-0}" -gt 0 -a "${command_timeout:-0}" -lt "${front_timeout:-0}" -a "${command_timeout:-0}" -lt "${apache_timeout:-0}"
expect_true "the options limit a command's output ($(option_value max-output) bytes)" \
    test "$(option_value max-output)" -gt 0
check_output=$("${check_command[@]}" 2>&1)
expect_equal "the installed agent finds nothing wrong with the unit's command line" "0:" "$?:$check_output"
check_output=$("${check_command[@]}" --comand-timeout 5 2>&1)
expect_equal "the installed agent says a typo in the unit's command line in one line" \
    "1:ERROR: unrecognised option '--comand-timeout'" "$?:$check_output"

# --- the installed agent at work -------------------------------------------------

kva_make_pki || fail_setup "certificates"
install -o root -g "$group" -m 0640 "$KVA_PKI/rootchain.pem" "$agent_root/internal/rootchain.pem"
made_rootchain=true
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

# Without systemd nobody holds the socket: the agent makes it itself, with
# the socket unit's owner, group and mode.
# systemd reads the options from /etc/default/kva-agent and splits them at
# blanks in place of $KVA_AGENT_OPTIONS.
agent_options=$(. /etc/default/kva-agent && echo "${KVA_AGENT_OPTIONS:-}")
expect_contains "the package's options serve with four processes and write metrics" \
    "--workers 4 --metrics-file $metrics_dir/kva-agent.prom" "$agent_options"
read -r -a agent_command <<<"${exec_start/\$KVA_AGENT_OPTIONS/$agent_options}"
agent_command+=(--socket-user www-data --socket-group www-data --socket-mode 660)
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

# The installed Apache site in place of nginx, on the same port, with this
# test's certificate and logs.
kva_stop_pid "$KVA_RUN/nginx.pid" "$KVA_RUN/nginx.conf"
if command -v apache2 >/dev/null; then
    sed -e "s|^Listen [^ ]*|Listen 127.0.0.1:$port|" \
        -e "s|^<VirtualHost \*:[0-9]*>|<VirtualHost *:$port>|" \
        -e "s|^\( *SSLCertificateFile \).*|\1$KVA_PKI/server.crt|" \
        -e "s|^\( *SSLCertificateKeyFile \).*|\1$KVA_PKI/server.key|" \
        -e "s|^\( *ErrorLog \).*|\1$KVA_RUN/apache-site-error.log|" \
        -e "s|^\( *CustomLog \)[^ ]*|\1$KVA_RUN/apache-site-access.log|" \
        "$apache_site" >"$work/apache-site.conf"
    if kva_start_apache "$work/apache-site.conf"; then
        http client -X POST "/?transactionId=package-apache&action=test"
        expect_equal "the installed agent answers through the installed Apache site" "200 OK" "$STATUS $BODY"
        http client -X GET "/?transactionId=package-apache&action=test"
        expect_equal "the installed Apache site refuses GET with the installed text" \
            "405 Allow: POST, PUT Only POST and PUT requests are served here." \
            "$STATUS $(grep -i '^Allow:' <<<"$HEADERS") $BODY"
        kva_stop_pid "$KVA_RUN/apache.pid" "$KVA_RUN/apache.conf"
    else
        check_fail "Apache starts with the installed site" "$(tail -5 "$KVA_RUN/apache-error.log" 2>/dev/null)"
    fi
fi

# --- the maintainer scripts' service actions ------------------------------------

# With systemd as the init system the scripts start, restart and stop the
# service. Here they run in a mount namespace of their own, where a tmpfs on
# /run holds /run/systemd/system, with stand-ins for systemd's tools that
# record what they are asked to do.
scripts=$work/control
dpkg-deb -e "$deb" "$scripts"
fake_bin=$work/fake-bin
mkdir -p "$fake_bin"
for tool in deb-systemd-invoke deb-systemd-helper systemctl; do
    printf '#!/bin/sh
echo "%s $*" >>"%s"
' "$tool" "$work/systemd-calls" >"$fake_bin/$tool"
    chmod 0755 "$fake_bin/$tool"
done
# SCRIPT ARGUMENTS...: the deb-systemd-invoke calls the script made.
service_actions() {
    rm -f "$work/systemd-calls"
    unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh \
        env PATH="$fake_bin:$PATH" "$@" >/dev/null 2>&1
    grep '^deb-systemd-invoke' "$work/systemd-calls" 2>/dev/null
}
if unshare --mount sh -c 'mount -t tmpfs tmpfs /run' 2>/dev/null; then
    # script and its arguments | the service actions it takes
    actions=(
        "postinst configure|deb-systemd-invoke start kva-agent.socket deb-systemd-invoke start kva-agent.service|a new installation starts the socket and the agent"
        "postinst configure 0.9|deb-systemd-invoke start kva-agent.socket deb-systemd-invoke restart kva-agent.service|an upgrade (or an installation after a removal) keeps the socket and restarts or starts the agent"
        "postinst configure 1.1.0~rc1|deb-systemd-invoke start kva-agent.socket deb-systemd-invoke restart kva-agent.service|an upgrade from a version before the first that hands over (as dpkg orders them, not as text) restarts the running agent"
        "postinst configure 1.1.0|deb-systemd-invoke start kva-agent.socket deb-systemd-invoke reload kva-agent.service|an upgrade from the first version that hands over reloads the running agent"
        "prerm upgrade 1.0.1||an upgrade leaves the agent running until the new one is configured"
        "prerm remove|deb-systemd-invoke stop kva-agent.service kva-agent.socket|a removal stops the agent and its socket"
    )
    for row in "${actions[@]}"; do
        IFS='|' read -r script_call expected what <<<"$row"
        read -r -a script_words <<<"$script_call"
        expect_equal "$script_call: $what" "$expected" \
            "$(service_actions "$scripts/${script_words[0]}" "${script_words[@]:1}" | tr '\n' ' ' | sed 's/ $//')"
    done
else
    echo "# no mount namespace here: the maintainer scripts' service actions are not checked"
fi

# --- upgrade ----------------------------------------------------------------------

echo "# changed by the operator" >>"$agent_root/internal/agent_put_wrapper.sh"
newer_version="$(dpkg-query -W -f='${Version}' "$package")+upgrade1"
cpack -G DEB -B "$work/newer" --config "$build_dir/CPackConfig.cmake" -D CPACK_PACKAGE_VERSION="$newer_version" \
    >"$work/cpack-newer.log" 2>&1 || fail_setup "cpack of the newer version: $(cat "$work/cpack-newer.log")"
apt_get install "$(find "$work/newer" -maxdepth 1 -name "${package}_*.deb" | head -n 1)" >"$work/apt.log" 2>&1
expect_equal "the package upgrades to a newer build" "0 $newer_version" \
    "$? $(dpkg-query -W -f='${Version}' "$package")"
expect_contains "the upgrade keeps the operator's change to the wrapper" "# changed by the operator" \
    "$(cat "$agent_root/internal/agent_put_wrapper.sh")"
expect_contains "the upgrade keeps the log" "Transaction package-test started" \
    "$(cat "$agent_root/logs/agent.log" 2>/dev/null)"
expect_equal "the upgrade keeps the front-end key and the sites' copies of it" \
    "$front_end_key $front_end_key $front_end_key" \
    "$(cat "$agent_root/internal/front_end_key") $(sed -n 's/.*"\(.*\)".*/\1/p' "$nginx_key_include") $(sed -n 's/.*"\(.*\)".*/\1/p' "$apache_key_include")"

# An installation from before the key: configuring makes one for the agent
# and both sites, and never shows it.
rm -f "$agent_root/internal/front_end_key" "$nginx_key_include" "$apache_key_include"
dpkg-deb -e "$(find "$work/newer" -maxdepth 1 -name "${package}_*.deb" | head -n 1)" "$work/control-newer"
"$work/control-newer/postinst" configure 0.9 >"$work/postinst.log" 2>&1
expect_equal "configuring an installation without a key succeeds" 0 "$?"
new_key=$(cat "$agent_root/internal/front_end_key" 2>/dev/null)
expect_true "it makes a new key" test -n "$new_key" -a "$new_key" != "$front_end_key"
expect_equal "both sites' copies hold the new key" "$new_key $new_key" \
    "$(sed -n 's/.*"\(.*\)".*/\1/p' "$nginx_key_include") $(sed -n 's/.*"\(.*\)".*/\1/p' "$apache_key_include")"
expect_lacks "configuring never shows the new key" "${new_key:0:16}" "$(cat "$work/postinst.log")"

# --- removal ----------------------------------------------------------------------

kill -TERM "$agent_pid" 2>/dev/null
kva_wait_for "the installed agent to end" kva_gone "$agent_pid"
expect_true "the installed agent's metrics file counts its test requests, written at its stop" \
    grep -q '^kva_agent_requests_total{action="test",outcome="answered"} [1-9]' "$metrics_dir/kva-agent.prom"
expect_equal "the agent's metrics directory is its own; the textfile directory holds a link of root's to the file" \
    "kvaadm 755 root $metrics_dir/kva-agent.prom" \
    "$(stat -c '%U %a' "$metrics_dir") $(stat -c %U "$textfile_dir/kva-agent.prom") $(readlink "$textfile_dir/kva-agent.prom")"
expect_equal "the textfile directory gives kvaadm nothing" "root 755 no entry" \
    "$(stat -c '%U %a' "$textfile_dir") $(getfacl -p "$textfile_dir" 2>/dev/null | grep -q '^user:kvaadm' && echo entry || echo no entry)"

apt_get remove "$package" >"$work/apt.log" 2>&1
expect_equal "the package is removed" 0 "$?"
expect_true "the removal takes the agent and its units away" \
    test ! -e "$agent_binary" -a ! -e "$unit" -a ! -e "$socket_unit"
expect_true "the removal takes the metrics file that nobody rewrites any more, and its link" \
    test ! -e "$metrics_dir/kva-agent.prom" -a ! -L "$textfile_dir/kva-agent.prom"
expect_contains "the removal keeps the log" "Transaction package-test started" \
    "$(cat "$agent_root/logs/agent.log" 2>/dev/null)"
expect_true "the removal keeps the transactions and the operator's files" \
    test -f "$agent_root/tmp/package-put/payload.txt" -a -f "$agent_root/internal/rootchain.pem" -a -d "$agent_root/www"

apt_get purge "$package" >"$work/apt.log" 2>&1
expect_equal "the package purges cleanly" 0 "$?"
installed=false
expect_true "the purge removes the agent's working data" \
    test ! -e "$agent_root/tmp" -a ! -e "$agent_root/logs" -a ! -e "$agent_root/www"
expect_true "the purge removes the sites and the log rotation" \
    test ! -e "$site" -a ! -e "$apache_site" -a ! -e "$logrotate_config"
expect_contains "the purge names what it keeps for the operator" \
    "kva-agent: purged; kept for the operator: $agent_root/internal" "$(cat "$work/apt.log")"
expect_true "the purge keeps the operator's root chain" test -f "$agent_root/internal/rootchain.pem"
expect_true "the purge removes the front-end key and the sites' copies of it" \
    test ! -e "$agent_root/internal/front_end_key" -a ! -e "$nginx_key_include" -a ! -e "$apache_key_include"

check_summary
