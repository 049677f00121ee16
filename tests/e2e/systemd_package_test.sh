#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The Debian package's life on a real systemd: a Debian system with nginx and
# Apache booted in a container (container.sh), the package installed with
# apt-get, requests through the installed sites with TLS client certificates,
# restarts, an upgrade by reload with a utility in flight past the stop
# timeout and a crash of the agent under an open-loop load with every answer
# checked, reloads by dpkg-reconfigure and after an edit of the options (a
# refused one too), a stop with an exec in flight, the start limit, and
# removal and purge.
#
#   systemd_package_test.sh BUILD_DIR OPEN_LOOP_CLIENT NEWER_AGENT
#
# NEWER_AGENT is the agent built to say a newer version: the package of the
# upgrade carries it, so that --version tells which agent serves.
set -uo pipefail

usage="usage: systemd_package_test.sh BUILD_DIR OPEN_LOOP_CLIENT NEWER_AGENT"
build_dir=${1:?$usage}
open_loop=${2:?$usage}
newer_agent=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../deploy/local-stack.sh"
. "$here/check.sh"
. "$here/container.sh"

package=kva-agent
service=kva-agent.service
socket_unit=kva-agent.socket
agent_root=/opt/kva_agent
socket=/run/kva-agent/agent.sock
nginx_port=8443
apache_port=8444
utility_name=kva-systemd-test
utility=/opt/kva/admin/bin/$utility_name
# Requests per second of the open-loop load, and how long each may take.
load_rate=50
load_deadline_ms=20000

why_not=$(container_can_boot)
if [ -n "$why_not" ]; then
    echo "skipped: this machine cannot boot a container with its own systemd: $why_not"
    exit 77
fi

work=$(mktemp -d /tmp/kva-systemd.XXXXXX)
chmod 0755 "$work"
load_pid=""

cleanup() {
    [ -z "$load_pid" ] || kill -TERM "$load_pid" 2>/dev/null
    container_cleanup
    rm -rf "$work"
}
trap cleanup EXIT

fail_setup() {
    echo "setup failed: $*"
    if [ -n "$CONTAINER_LEADER" ]; then
        echo "--- journal of the agent"
        in_container journalctl --no-pager -n 40 -u "$service" -u "$socket_unit" 2>&1
    fi
    exit 1
}

in_container() {
    container_exec "$@"
}

apt_in_container() {
    in_container apt-get -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@"
}

unit_property() {
    in_container systemctl show -p "$2" --value "$1"
}

# --- the package and the image ---------------------------------------------------

cpack -G DEB -B "$work/package" --config "$build_dir/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail_setup "cpack: $(cat "$work/cpack.log")"
deb=$(find "$work/package" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
[ -n "$deb" ] || fail_setup "cpack made no ${package}_*.deb"
version=$(dpkg-deb -f "$deb" Version)
newer_version="$version+upgrade1"
cpack -G DEB -B "$work/newer" --config "$build_dir/CPackConfig.cmake" -D CPACK_PACKAGE_VERSION="$newer_version" \
    >"$work/cpack-newer.log" 2>&1 || fail_setup "cpack of the newer version: $(cat "$work/cpack-newer.log")"
newer_deb=$(find "$work/newer" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
[ -n "$newer_deb" ] || fail_setup "cpack made no newer ${package}_*.deb"
# The newer package with the agent that says the newer version.
repack_with_newer_agent() {
    local tree=$work/newer-tree binary
    dpkg-deb -R "$newer_deb" "$tree" || return 1
    binary=$tree$agent_root/bin/agent.cgi
    [ -f "$binary" ] || return 1
    install -m 0755 "$newer_agent" "$binary" && strip --strip-unneeded "$binary" || return 1
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
        xargs md5sum >DEBIAN/md5sums) || return 1
    dpkg-deb -b "$tree" "$newer_deb" >/dev/null
}
repack_with_newer_agent || fail_setup "the newer package with the newer agent"

# The container has no network: whatever the package depends on is in the
# image, read from the packages themselves, so the image follows them.
dependencies() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | sed '/^$/d'
}
# Debian's node_exporter, to read the agent's metrics the way operators do.
mapfile -t image_packages < <({ echo nginx; echo apache2; echo prometheus-node-exporter; dependencies "$deb"
    dependencies "$newer_deb"; } | sort -u)
image=$(container_image "${image_packages[@]}") || fail_setup "no container image"

# --- boot ---------------------------------------------------------------------------

kva_stack_init "$work" "$nginx_port"
kva_make_pki || fail_setup "certificates"
container_boot "$image" "$work/container" || fail_setup "the container did not boot"
shared=$CONTAINER_SHARED
cp "$deb" "$shared/package.deb"
cp "$newer_deb" "$shared/newer.deb"
cp "$KVA_PKI"/{server.crt,server.key,rootchain.pem} "$shared/"
# A utility that says when it runs, so that a test knows an exec is in flight.
mkdir -m 1777 "$shared/marks"
cat >"$shared/utility" <<'UTILITY'
#!/bin/sh
echo "started $*" >/shared/marks/utility-started
sleep "${1:-0}"
echo "slept ${1:-0}"
UTILITY
chmod 0755 "$shared/utility"

# The certificates the site needs are in place before the installation, so
# that postinst enables the nginx site.
in_container sh -e -c "
    install -d -m 0700 /etc/kva-agent $agent_root/internal
    install -m 0644 /shared/server.crt /etc/kva-agent/server.crt
    install -m 0600 /shared/server.key /etc/kva-agent/server.key
    install -m 0640 /shared/rootchain.pem $agent_root/internal/rootchain.pem
    install -d /opt/kva/admin/bin
    install -m 0755 /shared/utility $utility" || fail_setup "certificates into the container"

# http PORT CURL_OPTIONS... PATH_AND_QUERY: through the container's loopback.
http_to() {
    local port=$1
    shift
    KVA_PORT=$port container_net_http "$@"
}
container_net_http() {
    local scratch
    scratch=$(mktemp -d "$work/http.XXXXXX")
    STATUS=$(container_net curl --silent --show-error --cacert "$KVA_PKI/ca.crt" \
        --cert "$KVA_PKI/client.crt" --key "$KVA_PKI/client.key" --max-time 60 \
        -o "$scratch/body" -w '%{http_code}' "${@:1:$#-1}" \
        "https://localhost:$KVA_PORT${*: -1}" 2>"$scratch/error") || STATUS="curl failed: $(cat "$scratch/error")"
    BODY=$(cat "$scratch/body" 2>/dev/null)
    rm -rf "$scratch"
}

# --- installation -------------------------------------------------------------------

apt_in_container install /shared/package.deb >"$work/install.log" 2>&1 ||
    fail_setup "apt-get install: $(cat "$work/install.log")"
install_log=$(cat "$work/install.log")
expect_contains "the installation enables the nginx site" "kva-agent: nginx site enabled" "$install_log"
expect_contains "the installation says how to enable the Apache site where Apache is installed" \
    "a2ensite kva-agent" "$install_log"
expect_equal "the socket unit listens after the installation" "active enabled" \
    "$(unit_property "$socket_unit" ActiveState) $(in_container systemctl is-enabled "$socket_unit")"
expect_equal "the socket belongs to www-data, mode 0660" "socket www-data:www-data 660" \
    "$(in_container stat -c '%F %U:%G %a' "$socket")"

# The agent serves the first request whether it was started or waits for it.
http_to "$nginx_port" -X POST "/?transactionId=first&action=test"
expect_equal "the installed nginx site answers a test request" "200 OK" "$STATUS $BODY"
expect_equal "the service runs after the first request" "active" "$(unit_property "$service" ActiveState)"

http_to "$nginx_port" -X POST --data-binary \
    '[{"method":"exec","params":{"cmd":"'"$utility_name"'","args":["0"],"id":"e1"}}]' "/?transactionId=exec1&action=exec"
expect_equal "an exec through the site answers exactly" \
    '200 [ { "output": "slept 0\n", "error": "", "code": 0, "id": "e1" } ]' "$STATUS $BODY"

printf 'payload\n' >"$work/payload.txt"
tar -cf "$work/payload.tar" -C "$work" payload.txt
http_to "$nginx_port" -X PUT --data-binary "@$work/payload.tar" \
    "/?transactionId=put1&action=put&file=payload.tar&tar=yes"
expect_equal "a put through the site unpacks the archive" "200 OK" "$STATUS $BODY"
expect_equal "the unpacked file is the sent one, owned by kvaadm" "kvaadm payload" \
    "$(in_container stat -c %U "$agent_root/tmp/put1/payload.txt") $(in_container cat "$agent_root/tmp/put1/payload.txt")"

# The Apache site beside the nginx one.
in_container sh -c 'a2enmod -q ssl proxy proxy_fcgi headers allowmethods && a2ensite -q kva-agent &&
    apache2ctl configtest && systemctl restart apache2' >"$work/apache.log" 2>&1 ||
    fail_setup "Apache with the site: $(cat "$work/apache.log")"
http_to "$apache_port" -X POST "/?transactionId=apache1&action=test"
expect_equal "the installed Apache site answers a test request" "200 OK" "$STATUS $BODY"
http_to "$apache_port" -X POST --data-binary \
    '[{"method":"exec","params":{"cmd":"'"$utility_name"'","args":["0"],"id":"a1"}}]' "/?transactionId=apache2&action=exec"
expect_equal "an exec through the Apache site answers exactly" \
    '200 [ { "output": "slept 0\n", "error": "", "code": 0, "id": "a1" } ]' "$STATUS $BODY"
# Its Listen without an address takes IPv6 as well (OPERATORS.md, "IPv6").
http_to "$apache_port" --resolve "localhost:$apache_port:[::1]" -X POST "/?transactionId=apache-ipv6&action=test"
expect_equal "the installed Apache site answers on IPv6 too" "200 OK" "$STATUS $BODY"

# --- open-loop load -----------------------------------------------------------------

# load_start NAME: requests through nginx at a fixed rate until load_stop;
# returns once the first one has been answered.
load_start() {
    load_name=$1
    rm -f "$work/load-started"
    # Started directly (no function, no subshell), so that load_pid is the
    # client's own pid: nsenter executes it in its place.
    nsenter --net="/proc/$CONTAINER_LEADER/ns/net" -- "$open_loop" --https "$nginx_port" --ca "$KVA_PKI/ca.crt" \
        --cert "$KVA_PKI/client.crt" --key "$KVA_PKI/client.key" --query "transactionId=$load_name-%N&action=test" \
        --expect-status 200 --expect-body OK --rate "$load_rate" --deadline-ms "$load_deadline_ms" \
        --started-file "$work/load-started" --ignore-stdin >"$work/load-$load_name.out" 2>&1 &
    load_pid=$!
    kva_wait_for "the first answer under load" test -e "$work/load-started" ||
        fail_setup "no answer under load: $(cat "$work/load-$load_name.out")"
}

# load_answered: how many requests of the running load were answered so far
# is not known to the shell, so the load goes on until the agent has served
# a request of its own after the event (the load's requests queue behind it).
load_keeps_serving() {
    http_to "$nginx_port" -X POST "/?transactionId=probe-$RANDOM&action=test"
    [ "$STATUS $BODY" = "200 OK" ]
}

# load_stop: ends the load (the requests in flight are waited for) and sets
# LOAD_SENT, LOAD_FAILED and LOAD_REPORT (the summary, then the failures and
# whatever the client wrote to standard error; not the line of every request sent).
load_stop() {
    kill -TERM "$load_pid" 2>/dev/null
    wait "$load_pid"
    load_pid=""
    local summary
    summary=$(grep -m 1 '^summary ' "$work/load-$load_name.out")
    LOAD_REPORT=$(printf '%s\n' "$summary"; grep -v -e '^sent [0-9]*$' -e '^summary ' "$work/load-$load_name.out")
    LOAD_SENT=$(sed -n 's/^summary sent=\([0-9]*\) .*/\1/p' <<<"$summary")
    LOAD_FAILED=$(sed -n 's/^summary .* failed=\([0-9]*\) .*/\1/p' <<<"$summary")
    echo "# $load_name: $summary"
}

# What nginx said of the failed requests, for the report of a failed check.
nginx_errors() {
    echo "--- last lines of nginx's error log of the site"
    in_container tail -n 5 /var/log/nginx/kva-agent.error.log 2>&1
}

# expect_load_failures_at_most NAME COUNT
expect_load_failures_at_most() {
    if [ -n "${LOAD_FAILED:-}" ] && [ "$LOAD_FAILED" -le "$2" ] && [ "${LOAD_SENT:-0}" -gt 0 ]; then
        check_pass "$1"
    else
        check_fail "$1" "$LOAD_REPORT" "$(nginx_errors)"
    fi
}

expect_no_loss() {
    expect_load_failures_at_most "$1" 0
}

main_pid() {
    unit_property "$service" MainPID
}

# SIGKILL to the agent's main process. Never to 0 or 1 (no agent runs): kill
# would take the caller's process group or the container's init instead.
kill_agent() {
    case $1 in
        '' | *[!0-9]* | 0 | 1)
            check_fail "an agent runs to be killed" "main pid: '$1'"
            return 1
            ;;
    esac
    in_container kill -KILL "$1"
}

# The agent that serves is a new one: not PID, and it answers.
serving_after() {
    local pid
    pid=$(main_pid)
    [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$1" ] && load_keeps_serving
}

# --- the operators' view: options, journal, OOM containment, metrics, watchdog ----------

agent_processes() {
    local pid
    pid=$(main_pid)
    echo "$pid $(in_container cat "/proc/$pid/task/$pid/children" 2>/dev/null)"
}
expect_equal "the package serves with four processes, as /etc/default/kva-agent says" 5 \
    "$(agent_processes | wc -w)"
expect_contains "the agent's options come from /etc/default/kva-agent" \
    "--workers 4 --metrics-file $agent_root/metrics/kva-agent.prom" \
    "$(in_container sh -c "tr '\\000' ' ' </proc/$(main_pid)/cmdline")"
expect_contains "the agent runs with the package's limits on a utility's run and output" \
    "--command-timeout 3300 --max-output 67108864" \
    "$(in_container sh -c "tr '\\000' ' ' </proc/$(main_pid)/cmdline")"

# One entry per command and one per request, found by the transaction id.
journal_summary() {
    in_container journalctl --no-pager -o json "KVA_TRANSACTION=$1" | python3 -c '
import json, sys
lines = []
for text in sys.stdin:
    entry = json.loads(text)
    def digits(name):
        return "digits" if str(entry.get(name, "")).isdigit() else "missing " + name
    if "KVA_COMMAND" in entry:
        lines.append("command %s %s code %s cpu %s rss %s time %s" % (entry.get("KVA_ACTION"), entry["KVA_COMMAND"],
            entry.get("KVA_EXIT_CODE"), digits("KVA_CPU_USEC"), digits("KVA_MAX_RSS_KIB"), digits("KVA_DURATION_USEC")))
    elif "KVA_STATUS" in entry:
        lines.append("request %s %s time %s" % (entry.get("KVA_ACTION"), entry["KVA_STATUS"], digits("KVA_DURATION_USEC")))
    else:
        lines.append("other: " + str(entry.get("MESSAGE")))
print("; ".join(lines))'
}
journal_shows_request() {
    case $(journal_summary "$1") in *request*) return 0 ;; *) return 1 ;; esac
}
kva_wait_for "the journal entries of exec1" journal_shows_request exec1
expect_equal "journalctl KVA_TRANSACTION=<id> shows the command's entry and the request's, once each" \
    "command exec /opt/kva/admin/bin/$utility_name code 0 cpu digits rss digits time digits; request exec 200 time digits" \
    "$(journal_summary exec1)"
http_to "$nginx_port" -X POST --data-binary \
    '[{"method":"exec","params":{"cmd":"'"$utility_name"'","args":["0"],"id":"j1","env":{"KVA_SECRET":"env-s3cret-value"},"input":"input-s3cret-value"}}]' \
    "/?transactionId=journal-secret&action=exec"
expect_equal "an exec with an environment value is answered" 200 "$STATUS"
kva_wait_for "the journal entries of journal-secret" journal_shows_request journal-secret
expect_lacks "no environment value or input reaches the journal" "s3cret" \
    "$(in_container journalctl --no-pager -o json -u "$service" 2>&1)"
expect_equal "the agent's log file keeps its own line format" 0 \
    "$(in_container grep -c -v '^[0-9-]* [0-9:]* \[AGENT\]\[' "$agent_root/logs/agent.log")"

# Metrics in the agent's own directory; node_exporter's textfile directory
# holds only a link of root's to the file, and nothing kvaadm may write.
metrics_file=$agent_root/metrics/kva-agent.prom
textfile_dir=/var/lib/prometheus/node-exporter
metrics_value() {
    in_container cat "$metrics_file" 2>/dev/null | awk -v name="$1" '$1 == name { print $2 }'
}
metrics_count_execs() {
    [ "$(metrics_value 'kva_agent_requests_total{action="exec",outcome="answered"}')" -ge 3 ] 2>/dev/null
}
KVA_WAIT_SECONDS=30 kva_wait_for "the metrics file with the exec requests" metrics_count_execs
expect_true "the metrics file counts the exec requests so far" metrics_count_execs
expect_equal "the metrics file shows four serving processes and commands that succeeded" "4 yes" \
    "$(metrics_value kva_agent_serving_processes) $([ "$(metrics_value 'kva_agent_commands_total{outcome="success"}')" -ge 3 ] && echo yes)"
expect_equal "the agent writes its metrics into a directory of its own" "kvaadm:kvaadm 755" \
    "$(in_container stat -c '%U:%G %a' "$agent_root/metrics")"
expect_equal "node_exporter's textfile directory holds a link of root's to the agent's file" \
    "root:root $metrics_file" \
    "$(in_container stat -c '%U:%G' "$textfile_dir/kva-agent.prom") $(in_container readlink "$textfile_dir/kva-agent.prom")"
textfile_access=$(in_container getfacl -p "$textfile_dir" 2>&1 | grep -E '^(# owner|user|group|other)' | tr '\n' ' ')
expect_lacks "the textfile directory gives kvaadm no ACL entry" "user:kvaadm" "$textfile_access"
expect_equal "the textfile directory is root's, writable for root alone" "root 755" \
    "$(in_container stat -c '%U %a' "$textfile_dir")"
# Debian's node_exporter reads the file through the link.
node_exporter_shows_execs() {
    local scraped
    scraped=$(container_net curl --silent --max-time 10 http://127.0.0.1:9100/metrics 2>/dev/null)
    [ "$(awk '$1 == "kva_agent_requests_total{action=\"exec\",outcome=\"answered\"}" { print $2 }' <<<"$scraped")" -ge 3 ] \
        2>/dev/null && grep -q '^node_textfile_scrape_error 0$' <<<"$scraped"
}
KVA_WAIT_SECONDS=60 kva_wait_for "node_exporter with the agent's metrics" node_exporter_shows_execs
expect_true "node_exporter reads the agent's metrics through the link, without a scrape error" node_exporter_shows_execs

# OOM containment: the settings and every process's score. A real OOM kill
# needs the cgroup v2 memory controller, which the container gets only where
# the host has it; lowering a score needs a privilege that a container may
# lack (systemd then leaves OOMScoreAdjust= unapplied); the reset from a
# negative score is proven by the runner's tests then.
cat >"$shared/oom-utility" <<'UTILITY'
#!/bin/sh
read -r score </proc/$$/oom_score_adj
echo "$score"
UTILITY
in_container install -m 0755 /shared/oom-utility /opt/kva/admin/bin/kva-systemd-oom
expect_equal "the unit keeps serving past an OOM kill and shields the agent" "continue -900" \
    "$(unit_property "$service" OOMPolicy) $(unit_property "$service" OOMScoreAdjust)"
agent_scores() {
    for pid in $(agent_processes); do in_container cat "/proc/$pid/oom_score_adj"; done | sort -u | tr '\n' ' '
}
utility_score() {
    http_to "$nginx_port" -X POST --data-binary '[{"method":"exec","params":{"cmd":"kva-systemd-oom","id":"o1"}}]' \
        "/?transactionId=oom-$RANDOM&action=exec"
    echo "$STATUS $BODY"
}
utility_at_zero='200 [ { "output": "0\n", "error": "", "code": 0, "id": "o1" } ]'
scores=$(agent_scores)
if [ "$scores" = "-900 " ]; then
    check_pass "every process of the agent runs at oom_score_adj -900"
elif in_container sh -c 'echo -1 >/proc/self/oom_score_adj' 2>/dev/null; then
    check_fail "every process of the agent runs at oom_score_adj -900" "actual: $scores"
else
    echo "# not proven on this host: this container may not lower oom_score_adj, so systemd leaves OOMScoreAdjust=-900 unapplied (the agent's scores: $scores)"
fi
expect_equal "a utility runs at oom_score_adj 0" "$utility_at_zero" "$(utility_score)"
in_container sh -e -c "mkdir -p /etc/systemd/system/$service.d
    printf '[Service]\nOOMScoreAdjust=500\n' >/etc/systemd/system/$service.d/oom-test.conf
    systemctl daemon-reload
    systemctl restart $service"
# systemd's privileged write makes 500 the lowest score the agent's processes
# and their children may take: a utility keeps it, and still runs.
expect_equal "with OOMScoreAdjust=500 every process of the agent runs at 500" "500 " "$(agent_scores)"
expect_equal "and a utility runs at that score, never below the agent's" \
    '200 [ { "output": "500\n", "error": "", "code": 0, "id": "o1" } ]' "$(utility_score)"
in_container sh -e -c "rm /etc/systemd/system/$service.d/oom-test.conf
    rmdir /etc/systemd/system/$service.d
    systemctl daemon-reload
    systemctl restart $service"
if ! in_container grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    echo "# not proven on this host (no cgroup v2 memory controller): that a real OOM kill of a utility leaves the unit serving"
fi

# The watchdog: a minute's utility under WatchdogSec=3 is answered without a
# restart; a stopped agent is replaced.
expect_equal "the unit has a watchdog" 30s "$(unit_property "$service" WatchdogUSec)"
in_container sh -e -c "mkdir -p /etc/systemd/system/$service.d
    printf '[Service]\nWatchdogSec=3\n' >/etc/systemd/system/$service.d/watchdog-test.conf
    systemctl daemon-reload
    systemctl restart $service"
restarts_before=$(unit_property "$service" NRestarts)
pid_before=$(main_pid)
http_to "$nginx_port" -X POST --max-time 120 --data-binary \
    '[{"method":"exec","params":{"cmd":"'"$utility_name"'","args":["60"],"id":"w1"}}]' "/?transactionId=watchdog1&action=exec"
expect_equal "a utility that runs a minute under WatchdogSec=3 is answered with code 0" \
    '200 [ { "output": "slept 60\n", "error": "", "code": 0, "id": "w1" } ]' "$STATUS $BODY"
expect_equal "and the agent was not restarted meanwhile" "$restarts_before $pid_before" \
    "$(unit_property "$service" NRestarts) $(main_pid)"
load_start watchdog
old_pid=$(main_pid)
processes=$(agent_processes | wc -w)
stopped_at=$SECONDS
in_container kill -STOP "$old_pid"
KVA_WAIT_SECONDS=60 kva_wait_for "a new agent after the watchdog" serving_after "$old_pid"
replaced_after=$((SECONDS - stopped_at))
echo "# a stopped agent was replaced and answered after $replaced_after s (WatchdogSec=3, TimeoutAbortSec=10)"
load_stop
expect_true "a stopped agent is replaced within WatchdogSec and TimeoutAbortSec ($replaced_after s)" \
    test "$replaced_after" -le 40
expect_load_failures_at_most "a hung agent loses at most the requests in flight in its $processes processes" "$processes"
expect_contains "the journal says the watchdog replaced it" "Watchdog timeout" \
    "$(in_container journalctl --no-pager -u "$service" 2>&1)"
in_container sh -e -c "rm /etc/systemd/system/$service.d/watchdog-test.conf
    rmdir /etc/systemd/system/$service.d
    systemctl daemon-reload
    systemctl restart $service"

# Restart by the operator.
load_start restart
old_pid=$(main_pid)
in_container systemctl restart "$service"
expect_equal "systemctl restart succeeds under load" "0 active" "$? $(unit_property "$service" ActiveState)"
kva_wait_for "a new agent serving" serving_after "$old_pid"
load_stop
expect_no_loss "no request fails across systemctl restart under load"

# Processes whose program is the package's (a replaced binary reads "(deleted)").
package_processes() {
    in_container sh -c 'for process in /proc/[0-9]*; do
        program=$(readlink "$process/exe" 2>/dev/null) || continue
        case $program in '"$agent_root"'/*) echo "${process#/proc/} $program" ;; esac
    done'
}

status_shows() { # TEXT: systemctl status shows it
    [[ $(in_container systemctl status --no-pager "$service" 2>&1) == *"$1"* ]]
}

# Upgrade to a newer build of a version that hands over: the package reloads
# the agent while a utility runs well past --stop-timeout (30 s) and requests
# come. The utility holds its answer until the test has seen the old agent
# finishing beside the new one, and runs at least 40 s whatever the test does.
reload_utility=kva-systemd-reload-$$
cat >"$shared/reload-utility" <<'UTILITY'
#!/bin/sh
echo started >/shared/marks/reload-started
sleep 40
while [ ! -e /shared/marks/reload-release ]; do sleep 0.1; done
echo "finished after 40 s and more"
UTILITY
in_container install -m 0755 /shared/reload-utility "/opt/kva/admin/bin/$reload_utility"
rm -f "$shared/marks/reload-started" "$shared/marks/reload-release"
(
    http_to "$nginx_port" -X POST --max-time 300 --data-binary \
        '[{"method":"exec","params":{"cmd":"'"$reload_utility"'","id":"r1"}}]' "/?transactionId=reload-long&action=exec"
    echo "$STATUS $BODY" >"$work/reload-answer"
) &
reload_client=$!
kva_wait_for "the long utility to run" test -e "$shared/marks/reload-started" || fail_setup "the long utility did not start"
load_start upgrade
old_pid=$(main_pid)
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
apt_in_container install /shared/newer.deb >"$work/upgrade.log" 2>&1
expect_equal "the package upgrades under load" "0 $newer_version" \
    "$? $(in_container dpkg-query -W -f='${Version}' "$package")"
expect_contains "the upgrade says that it reloaded the agent, and why" \
    "kva-agent: agent reloaded (the running agent, $version, handed its socket" "$(tr -d '\r' <"$work/upgrade.log")"
new_pid=$(main_pid)
expect_true "the reload makes a new agent the unit's main process ($old_pid, then $new_pid)" \
    test -n "$new_pid" -a "$new_pid" != 0 -a "$new_pid" != "$old_pid"
expect_true "the old agent finishes its utility beside the new one" in_container test -d "/proc/$old_pid"
KVA_WAIT_SECONDS=20 kva_wait_for "systemctl status with the previous agent" status_shows "previous agent:"
expect_contains "systemctl status shows the previous agent while it finishes" "previous agent: " \
    "$(in_container systemctl status --no-pager "$service" 2>&1)"
expect_contains "the journal says who serves and what the old agent finishes" \
    "Reload: agent $new_pid serves; agent $old_pid finishes " \
    "$(in_container journalctl --no-pager -o cat -u "$service" --since "$since" 2>&1)"
touch "$shared/marks/reload-release"
wait "$reload_client"
expect_equal "the utility in flight at the reload runs past the stop timeout and is answered whole" \
    '200 [ { "output": "finished after 40 s and more\n", "error": "", "code": 0, "id": "r1" } ]' \
    "$(cat "$work/reload-answer")"
old_agent_gone() { in_container test ! -d "/proc/$old_pid"; }
kva_wait_for "the old agent to end" old_agent_gone
expect_true "the old agent ends once its utility is answered" old_agent_gone
kva_wait_for "a request after the reload" load_keeps_serving
load_stop
expect_no_loss "no request fails across the upgrade by reload under load"
echo "# the upgrade by reload: longest wait $(sed -n 's/.*longest_ms=\([0-9]*\).*/\1/p' <<<"$LOAD_REPORT") ms," \
    "p99 $(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$LOAD_REPORT") ms, with a 40 s utility in flight"
expect_equal "the new agent stays the main process" "$new_pid" "$(main_pid)"
expect_equal "the new version serves after the upgrade" "agent.cgi $newer_version" \
    "$(in_container "/proc/$(main_pid)/exe" --version 2>&1)"
expect_equal "no process of the old binary is left" "" "$(package_processes | grep -F '(deleted)')"
expect_contains "the journal says when the old agent has ended" "Reload: the previous agent $old_pid has ended" \
    "$(in_container journalctl --no-pager -o cat -u "$service" --since "$since" 2>&1)"
status_forgets_previous_agent() { [[ $(unit_property "$service" StatusText) != *"previous agent"* ]]; }
KVA_WAIT_SECONDS=20 kva_wait_for "systemctl status without the previous agent" status_forgets_previous_agent
expect_lacks "systemctl status forgets the previous agent once it has ended" "previous agent" \
    "$(unit_property "$service" StatusText)"
expect_lacks "the upgrade does not say how to enable the Apache site again" "a2ensite" "$(cat "$work/upgrade.log")"
in_container rm -f "/opt/kva/admin/bin/$reload_utility"

# An upgrade from a version before reloads existed restarts the agent, and
# says so: the installed postinst, given such a version as dpkg would.
old_pid=$(main_pid)
in_container /var/lib/dpkg/info/$package.postinst configure 1.0.0 >"$work/restart-upgrade.log" 2>&1
expect_equal "postinst configure from 1.0.0 succeeds" 0 "$?"
expect_contains "an upgrade from 1.0.0 restarts the agent and says why" \
    "kva-agent: agent restarted (the running agent, 1.0.0, is older than 1.1.0" "$(cat "$work/restart-upgrade.log")"
expect_true "the restart brings a new agent, which serves" serving_after "$old_pid"

# dpkg-reconfigure and an operator's edit of the options take effect by a
# reload too; options the agent refuses fail the reload and the running agent
# serves on, with the ERROR line in systemctl status.
old_pid=$(main_pid)
in_container dpkg-reconfigure "$package" >"$work/reconfigure.log" 2>&1
expect_equal "dpkg-reconfigure reloads the agent" "0 yes" \
    "$? $(grep -q 'kva-agent: agent reloaded' "$work/reconfigure.log" && echo yes)"
expect_true "after dpkg-reconfigure a new agent serves" serving_after "$old_pid"
in_container cp /etc/default/kva-agent /shared/defaults.reload-saved
in_container sed -i 's/--workers 4/--workers 2/' /etc/default/kva-agent
old_pid=$(main_pid)
in_container systemctl reload "$service"
expect_equal "systemctl reload after an edit of the options succeeds" "0 active" \
    "$? $(unit_property "$service" ActiveState)"
expect_true "the reload brings a new agent, which serves" serving_after "$old_pid"
agent_processes_are() { [ "$(agent_processes | wc -w)" = "$1" ]; }
kva_wait_for "the new agent's serving processes" agent_processes_are 3
expect_equal "the edited options serve: two processes" 3 "$(agent_processes | wc -w)"
in_container sed -i 's/^KVA_AGENT_OPTIONS="/KVA_AGENT_OPTIONS="--comand-timeout 5 /' /etc/default/kva-agent
old_pid=$(main_pid)
reload_result=failed
in_container systemctl reload "$service" >/dev/null 2>&1 && reload_result=succeeded
expect_equal "systemctl reload with an option the agent refuses fails, and the agent runs on" "failed $old_pid active" \
    "$reload_result $(main_pid) $(unit_property "$service" ActiveState)"
expect_true "the agent that was running serves on" load_keeps_serving
expect_contains "systemctl status shows why the reload failed" "ERROR: unrecognised option '--comand-timeout'" \
    "$(in_container systemctl status --no-pager "$service" 2>&1)"
in_container "/var/lib/dpkg/info/$package.postinst" configure "$newer_version" >"$work/reload-refused.log" 2>&1
expect_equal "a configuration whose reload fails says so and leaves the running agent serving" \
    "0 yes $old_pid" \
    "$? $(grep -q "kva-agent: the reload failed and the running agent ($newer_version) serves on" \
        "$work/reload-refused.log" && echo yes) $(main_pid)"
in_container cp /shared/defaults.reload-saved /etc/default/kva-agent
in_container systemctl reload "$service"
expect_equal "the repaired options reload" 0 "$?"
kva_wait_for "the new agent's serving processes" agent_processes_are 5
expect_equal "the repaired options serve after a reload: four processes" 5 "$(agent_processes | wc -w)"

# A crash of the new main process while the previous agent finishes is a
# crash of the unit: systemd ends whatever is left of it, the previous agent
# and its utility included, and Restart=always starts a fresh agent.
rm -f "$shared/marks/utility-started"
(
    http_to "$nginx_port" -X POST --max-time 150 --data-binary \
        '[{"method":"exec","params":{"cmd":"'"$utility_name"'","args":["120"],"id":"c1"}}]' "/?transactionId=reload-crash&action=exec"
    echo "$STATUS" >"$work/reload-crash-answer"
) &
crash_client=$!
kva_wait_for "the utility to run" test -e "$shared/marks/utility-started" || fail_setup "the exec did not start"
old_pid=$(main_pid)
in_container systemctl reload "$service"
new_pid=$(main_pid)
expect_true "a reload with a utility in flight hands over ($old_pid, then $new_pid)" \
    test "$new_pid" != "$old_pid" -a -n "$new_pid"
kill_agent "$new_pid"
kva_wait_for "a fresh agent after the crash of the new one" serving_after "$new_pid"
expect_true "after a crash of the new main process a fresh agent serves" serving_after "$new_pid"
kva_wait_for "the previous agent to end" old_agent_gone
expect_true "the previous agent does not outlive the crashed unit" old_agent_gone
wait "$crash_client"
echo "# the request whose utility ran in the previous agent at the crash: $(cat "$work/reload-crash-answer")"

# A crash: SIGKILL to the agent's main process.
# Every process in the unit's cgroup and in the cgroups the agent made below it.
unit_processes() {
    local cgroup
    cgroup=$(unit_property "$service" ControlGroup)
    in_container sh -c "for top in /sys/fs/cgroup/unified /sys/fs/cgroup /sys/fs/cgroup/systemd; do
            [ -f \$top$cgroup/cgroup.procs ] || continue
            find \$top$cgroup -name cgroup.procs -exec cat {} +
            break
        done" | wc -l
}
load_start crash
old_pid=$(main_pid)
processes=$(unit_processes)
kill_agent "$old_pid"
kva_wait_for "a new agent serving" serving_after "$old_pid"
load_stop
# Each of the agent's processes serves one request at a time: only those can
# be lost; whatever waited in the socket's queue is served by the next agent.
expect_load_failures_at_most "a crash fails at most the requests in flight in the agent's $processes process(es)" \
    "$processes"
# systemd's own clock, from the unit leaving "active" at the crash: to the
# next agent's process (the restart pause and systemd's work: the verdict)
# and to its READY (that agent's start-up too, which depends on the
# machine's load: shown only).
crash_left=$(unit_property "$service" ActiveExitTimestampMonotonic)
crash_to_process_ms=$(( ($(unit_property "$service" ExecMainStartTimestampMonotonic) - crash_left) / 1000 ))
crash_to_ready_ms=$(( ($(unit_property "$service" ActiveEnterTimestampMonotonic) - crash_left) / 1000 ))
echo "# crash to the next agent: process after $crash_to_process_ms ms, ready after $crash_to_ready_ms ms"
expect_true "a crashed agent is followed by a new one in well under a second ($crash_to_process_ms ms)" \
    test "$crash_to_process_ms" -ge 0 -a "$crash_to_process_ms" -lt 1000

# --- the front-end key rotated under load -----------------------------------------------

key_files_state() {
    in_container stat -c '%n %U:%G %a' "$agent_root/internal/front_end_key" /etc/kva-agent/front-end-key.nginx \
        /etc/kva-agent/front-end-key.apache
}

# The package's command gives both front ends a new key while requests come
# through nginx at a fixed rate: none is refused, and the new key ends up the
# only one, in every place, with the owners and modes of the installation.
rotate_key_under_load() {
    local old_key new_key
    old_key=$(in_container cat "$agent_root/internal/front_end_key")
    load_start rotation
    in_container kva-agent-rotate-front-end-key >"$work/rotate.log" 2>&1
    expect_equal "the rotation command succeeds under load" 0 "$?"
    kva_wait_for "a request after the rotation" load_keeps_serving
    load_stop
    expect_no_loss "no request is refused while the front-end key is rotated under load"
    new_key=$(in_container cat "$agent_root/internal/front_end_key")
    expect_true "the rotation makes a key of 64 hexadecimal digits" grep -qxE '[0-9a-f]{64}' <<<"$new_key"
    expect_true "the rotation's key is a new one" test "$new_key" != "$old_key"
    expect_equal "the new key is in both sites' includes" \
        "fastcgi_param KVA_FRONT_END_KEY \"$new_key\"; SetEnv KVA_FRONT_END_KEY \"$new_key\"" \
        "$(in_container cat /etc/kva-agent/front-end-key.nginx /etc/kva-agent/front-end-key.apache | paste -sd ' ')"
    expect_equal "the rotation leaves the key files with the installation's owners and modes, and no next key" \
        "$agent_root/internal/front_end_key root:kvaadm 640
/etc/kva-agent/front-end-key.nginx root:root 600
/etc/kva-agent/front-end-key.apache root:root 600
no next key" "$(key_files_state; in_container test -e "$agent_root/internal/front_end_key.next" || echo "no next key")"
    expect_lacks "the rotation never shows a key" "${new_key:0:16}" "$(cat "$work/rotate.log")"
    expect_lacks "the agent refused no front end during the rotation" "Untrusted front end" \
        "$(in_container cat "$agent_root/logs/agent.log")"
    http_to "$apache_port" -X POST "/?transactionId=after-rotation&action=test"
    expect_equal "Apache passes the new key after the rotation" "200 OK" "$STATUS $BODY"
}

key_files_digest() {
    in_container cat "$agent_root/internal/front_end_key" /etc/kva-agent/front-end-key.nginx \
        /etc/kva-agent/front-end-key.apache | md5sum
}

# A front end that refuses its new configuration: everything is put back.
rotation_refused_by_a_front_end() {
    local before
    before=$(key_files_digest)
    in_container sh -c 'echo "not an nginx directive;" >/etc/nginx/conf.d/kva-test-broken.conf'
    in_container kva-agent-rotate-front-end-key >"$work/rotate-refused.log" 2>&1
    expect_equal "a rotation that a front end refuses fails and leaves the keys as they were, with no next key" \
        "1 $before no next key" \
        "$? $(key_files_digest) $(in_container test -e "$agent_root/internal/front_end_key.next" || echo no next key)"
    expect_contains "the failed rotation names the front end" "nginx.service refuses its configuration" \
        "$(cat "$work/rotate-refused.log")"
    in_container rm -f /etc/nginx/conf.d/kva-test-broken.conf
}

# A rotation interrupted after the next key was given: running the command
# again finishes it with that key.
rotation_finishes_an_interrupted_one() {
    local next_key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
    in_container sh -e -c "printf '%s' $next_key >$agent_root/internal/front_end_key.next
        chown root:kvaadm $agent_root/internal/front_end_key.next
        chmod 0640 $agent_root/internal/front_end_key.next"
    in_container kva-agent-rotate-front-end-key >"$work/rotate-resumed.log" 2>&1
    expect_equal "run again, the rotation finishes with the next key it finds" "0 $next_key" \
        "$? $(in_container cat "$agent_root/internal/front_end_key")"
    expect_contains "it says it finishes an earlier rotation" "finishing the rotation begun earlier" \
        "$(cat "$work/rotate-resumed.log")"
    http_to "$nginx_port" -X POST "/?transactionId=after-resumed-rotation&action=test"
    expect_equal "nginx passes the finished rotation's key" "200 OK" "$STATUS $BODY"
}

rotate_key_under_load
rotation_refused_by_a_front_end
rotation_finishes_an_interrupted_one

# --- stop with an exec in flight, the status line, activation by the socket ----------

rm -f "$shared/marks/utility-started"
(
    http_to "$nginx_port" -X POST --data-binary \
        '[{"method":"exec","params":{"cmd":"'"$utility_name"'","args":["3"],"id":"s1"}}]' "/?transactionId=stop1&action=exec"
    echo "$STATUS $BODY" >"$work/stop-answer"
) &
exec_client=$!
kva_wait_for "the utility to run" test -e "$shared/marks/utility-started" || fail_setup "the exec did not start"
# With serving processes the supervisor passes their counts on once a second.
status_shows_stop1() {
    case $(unit_property "$service" StatusText) in *"in flight: stop1"*) return 0 ;; *) return 1 ;; esac
}
kva_wait_for "the status line to show the exec in flight" status_shows_stop1
status_text=$(unit_property "$service" StatusText)
status_output=$(in_container systemctl status --no-pager "$service" 2>&1)
expect_true "the agent has a status line" test -n "$status_text"
expect_contains "systemctl status shows the agent's status line" "Status: \"$status_text\"" "$status_output"
# (systemctl warns that the socket can start it again: that is the point)
in_container systemctl stop "$service" 2>/dev/null
expect_equal "systemctl stop with an exec in flight succeeds" "0 inactive" "$? $(unit_property "$service" ActiveState)"
wait "$exec_client"
expect_equal "the exec in flight at the stop is answered" \
    '200 [ { "output": "slept 3\n", "error": "", "code": 0, "id": "s1" } ]' "$(cat "$work/stop-answer")"
expect_equal "the socket stays while the agent is stopped" "active" "$(unit_property "$socket_unit" ActiveState)"
http_to "$nginx_port" -X POST "/?transactionId=activated&action=test"
expect_equal "a request to the stopped agent's socket starts it and is answered" "200 OK active" \
    "$STATUS $BODY $(unit_property "$service" ActiveState)"

# --- commands in cgroups of their own -----------------------------------------------

# escape: a child in a session of its own that ignores SIGTERM and forks
# another that does the same, both holding the output. burn: a detached child
# that holds the output until it has burnt 1 s of CPU as the kernel counts it.
# linger: a detached child that lets go of the output and runs on.
cat >"$shared/cgroup-utility" <<'UTILITY'
#!/bin/sh
marks=/shared/marks
case "$1" in
escape)
    setsid sh -c 'trap "" TERM; echo $$ >'"$marks/$2"'-first
        sh -c "trap \"\" TERM; echo \$\$ >'"$marks/$2"'-second; while :; do sleep 1; done" &
        while :; do sleep 1; done' &
    while [ ! -s "$marks/$2-second" ]; do sleep 0.05; done
    echo escaped ;;
burn)
    setsid sh -c 'while [ $(( $(cut -d" " -f14,15 /proc/$$/stat | tr " " +) )) -lt $(getconf CLK_TCK) ]; do
        i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; done' &
    echo burning ;;
linger)
    setsid sh -c 'trap "" TERM; exec </dev/null >/dev/null 2>&1; echo $$ >'"$marks/$2"'; while :; do sleep 1; done' &
    while [ ! -s "$marks/$2" ]; do sleep 0.05; done
    echo lingering ;;
esac
UTILITY
in_container install -m 0755 /shared/cgroup-utility /opt/kva/admin/bin/kva-systemd-cgroup
rm -f "$shared"/marks/cg-*
cgroup_exec() {
    http_to "$nginx_port" -X POST --max-time 60 --data-binary \
        '[{"method":"exec","params":{"cmd":"kva-systemd-cgroup","args":["'"$1"'","'"$2"'"],"id":"c"}}]' \
        "/?transactionId=$2&action=exec"
}
# Gone, or a zombie about to be reaped, for every pid in the marks given.
marked_gone() {
    local mark pid
    for mark in "$@"; do
        pid=$(cat "$shared/marks/$mark" 2>/dev/null) || return 1
        in_container sh -c "[ ! -e /proc/$pid ] || grep -q '^State:.*Z' /proc/$pid/status" || return 1
    done
}
journal_cpu_usec() {
    in_container journalctl --no-pager -o json "KVA_TRANSACTION=$1" | python3 -c '
import json, sys
for text in sys.stdin:
    entry = json.loads(text)
    if "KVA_COMMAND" in entry:
        print(entry.get("KVA_CPU_USEC", "missing"), "peak" if "KVA_MEMORY_PEAK_BYTES" in entry else "no-peak")'
}
# With the package's limits: on a busy machine the burning takes longer than
# the 2 s timeout below.
cgroup_exec burn cg-burn
expect_equal "a utility whose detached child burns 1 s of CPU is answered" \
    '200 [ { "output": "burning\n", "error": "", "code": 0, "id": "c" } ]' "$STATUS $BODY"
burn_journaled() { [ -n "$(journal_cpu_usec cg-burn)" ]; }
kva_wait_for "the journal entry of cg-burn" burn_journaled
burn_entry=$(journal_cpu_usec cg-burn)
expect_true "its journal entry counts the detached child's CPU: KVA_CPU_USEC >= 900000 ($burn_entry)" \
    test "${burn_entry%% *}" -ge 900000
memory_on=no-peak
in_container grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null && memory_on=peak
expect_equal "the memory peak is in the entry exactly where the memory controller is on" "$memory_on" \
    "${burn_entry##* }"

in_container cp /etc/default/kva-agent /shared/defaults.cgroup-saved
in_container sh -e -c "sed -i 's/--command-timeout [0-9]*/--command-timeout 2 --stop-timeout 2/' /etc/default/kva-agent
    systemctl restart $service"
expect_equal "the unit delegates its cgroup subtree to the agent" yes "$(unit_property "$service" Delegate)"
expect_contains "the agent says that its commands run in cgroups of their own" "Commands run in cgroups of their own" \
    "$(in_container journalctl --no-pager -o cat -u "$service" -n 20 2>&1)"

started_at=$SECONDS
cgroup_exec escape cg-escape
escape_seconds=$((SECONDS - started_at))
expect_contains "a utility whose setsid child ignores SIGTERM and forks is ended at its 2 s timeout" \
    '"output": "escaped\n", "error": "A fatal error has occured: Timer expired' "$STATUS $BODY"
expect_true "and answered within the timeout and the grace, 2 + 5 s ($escape_seconds s; 12 s and more before)" test "$escape_seconds" -le 10
kva_wait_for "the escaped processes to be gone" marked_gone cg-escape-first cg-escape-second
expect_true "no process of it is left" marked_gone cg-escape-first cg-escape-second

# A stop with a finished command's job running on and an escaping command in
# flight: the agent ends both before it exits.
cgroup_exec linger cg-linger
expect_equal "a utility that leaves a job running in the background is answered at once" \
    '200 [ { "output": "lingering\n", "error": "", "code": 0, "id": "c" } ]' "$STATUS $BODY"
(
    cgroup_exec escape cg-stop
    echo "$STATUS $BODY" >"$work/cgroup-stop-answer"
) &
stop_client=$!
kva_wait_for "the escaping utility to run" test -s "$shared/marks/cg-stop-second"
in_container systemctl stop "$service" 2>/dev/null
wait "$stop_client"
expect_contains "the escaping command in flight at the stop is ended and answered" \
    '"output": "escaped\n", "error": "A fatal error has occured: Timer expired' "$(cat "$work/cgroup-stop-answer")"
expect_true "the stop leaves no process of either command" marked_gone cg-linger cg-stop-first cg-stop-second
expect_contains "the agent ended the finished command's job itself" \
    "Ended the processes of 1 finished commands at the stop" "$(in_container cat "$agent_root/logs/agent.log")"
in_container sh -e -c "cp /shared/defaults.cgroup-saved /etc/default/kva-agent
    systemctl start $service"

# --- operators' restarts and the start limit -----------------------------------------

load_start storm
socket_inode=$(in_container stat -c %i "$socket")
for round in $(seq 1 10); do
    in_container systemctl restart "$service" || check_fail "systemctl restart $round of 10 succeeds"
done
old_pid=$(main_pid)
processes=$(unit_processes)
kill_agent "$old_pid"
kva_wait_for "a new agent serving" serving_after "$old_pid"
load_stop
expect_equal "after ten restarts and a crash within a minute the agent serves" "active running" \
    "$(unit_property "$service" ActiveState) $(unit_property "$service" SubState)"
expect_equal "the restarts keep the socket" "$socket_inode" "$(in_container stat -c %i "$socket")"
expect_load_failures_at_most "ten restarts and a crash under load fail at most the requests in flight at the crash" \
    "$processes"

# An agent that fails at once for another reason (here a base directory that
# is not there: it ends with status 0) is given up by the start limit, and
# status says why.
in_container sh -e -c "mkdir -p /etc/systemd/system/$service.d
    printf '[Service]\nExecStart=\nExecStart=$agent_root/bin/agent.cgi --socket $socket --basedir /nonexistent --no-daemon\n' \
        >/etc/systemd/system/$service.d/broken.conf
    systemctl daemon-reload"
give_up_started=$SECONDS
in_container systemctl restart "$service" >/dev/null 2>&1
# systemd 252 keeps the service's result of the last start (protocol); the
# socket it was triggered by records the start limit.
gave_up() {
    [ "$(unit_property "$socket_unit" Result)" = service-start-limit-hit ]
}
KVA_WAIT_SECONDS=120 kva_wait_for "the start limit" gave_up
expect_equal "an agent that cannot start is given up by the start limit" "failed failed service-start-limit-hit" \
    "$(unit_property "$service" ActiveState) $(unit_property "$socket_unit" ActiveState) $(unit_property "$socket_unit" Result)"
echo "# a broken agent was given up after $((SECONDS - give_up_started)) s"
status_output=$(in_container systemctl status --no-pager "$service" "$socket_unit" 2>&1)
expect_contains "systemctl status says the start limit stopped it" "Start request repeated too quickly." "$status_output"
expect_contains "systemctl status says how the agent ended" "/nonexistent --no-daemon (code=exited, status=0/SUCCESS)" \
    "$status_output"
expect_contains "the agent's journal holds its complaint" "Failed to change dir to/nonexistent:No such file or directory" \
    "$(in_container journalctl --no-pager -u "$service" 2>&1)"
in_container sh -e -c "rm -r /etc/systemd/system/$service.d
    systemctl daemon-reload
    systemctl reset-failed $service $socket_unit
    systemctl start $socket_unit $service"
http_to "$nginx_port" -X POST "/?transactionId=repaired&action=test"
expect_equal "once repaired and reset, the agent serves again" "200 OK" "$STATUS $BODY"

# A typo in the agent's options: the agent says so once, in one line and
# never with the option table; the unit does not start it again and shows
# the line in its status. Requests that come meanwhile start it through the
# socket once each at most: it answers them, and those that wait with them,
# 503 with the reason, so the socket never gives up.
# burst COUNT QUERY: COUNT requests at once through nginx; their statuses and
# bodies, one line each.
burst() {
    local index
    for index in $(seq 1 "$1"); do
        (
            http_to "$nginx_port" -X POST "$2-$index"
            echo "$STATUS $BODY" >"$work/burst-$index"
        ) &
    done
    wait
    for index in $(seq 1 "$1"); do cat "$work/burst-$index"; done
}
broken_option_said_once() {
    local defaults=/etc/default/kva-agent since journal answers reason starts lines
    reason="Agent options are invalid: unrecognised option '--comand-timeout'"
    in_container cp "$defaults" /shared/defaults.saved || { check_fail "the package installs $defaults"; return; }
    # Only the broken starts' lines are counted: the healthy agent is stopped
    # first, the journal has taken in all it wrote (--sync), and the mark is
    # taken to the microsecond after that.
    in_container systemctl stop "$service" || check_fail "the healthy agent stops"
    in_container journalctl --sync
    in_container sed -i 's/^KVA_AGENT_OPTIONS="/KVA_AGENT_OPTIONS="--comand-timeout 5 /' "$defaults"
    since=$(in_container date '+%Y-%m-%d %H:%M:%S.%6N')
    in_container systemctl start "$service" >/dev/null 2>&1
    expect_equal "an agent with a broken option fails once and is not started again" "failed exit-code 0" \
        "$(unit_property "$service" ActiveState) $(unit_property "$service" Result) $(unit_property "$service" NRestarts)"
    expect_equal "the socket keeps listening for the repaired agent" "active listening" \
        "$(unit_property "$socket_unit" ActiveState) $(unit_property "$socket_unit" SubState)"
    answers=$(burst 30 "/?action=test&transactionId=broken")
    expect_equal "30 requests at once to the broken agent all get 503 with the reason" "30" \
        "$(grep -c -x -F "503 $reason" <<<"$answers")"
    broken_agent_ended() { [ "$(unit_property "$service" ActiveState)" = failed ]; }
    kva_wait_for "the broken agent to end again" broken_agent_ended
    http_to "$nginx_port" -X POST "/?action=test&transactionId=broken-later"
    expect_equal "a later request to the broken agent gets 503 with the reason too" "503 $reason" "$STATUS $BODY"
    kva_wait_for "the broken agent to end again" broken_agent_ended
    expect_equal "the socket never gives up on the broken agent" "active listening success" \
        "$(unit_property "$socket_unit" ActiveState) $(unit_property "$socket_unit" SubState) $(unit_property "$socket_unit" Result)"
    journal=$(in_container journalctl --no-pager -o cat -u "$service" --since "$since" 2>&1)
    starts=$(grep -c -x -F "ERROR: unrecognised option '--comand-timeout'" <<<"$journal")
    lines=$(wc -l <<<"$journal")
    echo "# the broken agent: $starts starts for a start and 31 requests, $lines journal lines"
    expect_true "each start says the option error once, and a start and 31 requests start the agent 32 times at most" \
        test "$starts" -ge 3 -a "$starts" -le 32
    expect_equal "the option table is never printed under systemd" 0 "$(grep -c '^Options:$' <<<"$journal")"
    # A start writes five lines (systemd's Starting, the agent's error, the
    # exit, the result and Failed to start), six where systemd also says the
    # CPU time it consumed.
    if [ "$lines" -le $((starts * 8)) ]; then
        check_pass "the journal grows by a few lines per start ($lines lines, $starts starts)"
    else
        check_fail "the journal grows by a few lines per start ($lines lines, $starts starts, 8 a start at most)" \
            "$(sed 's/^/# /' <<<"$journal")"
    fi
    status_output=$(in_container systemctl status --no-pager "$service" 2>&1)
    expect_contains "systemctl status shows the option error" "ERROR: unrecognised option '--comand-timeout'" \
        "$status_output"
    in_container sh -e -c "cp /shared/defaults.saved $defaults
        systemctl reset-failed $service
        systemctl start $service"
    http_to "$nginx_port" -X POST "/?transactionId=options-repaired&action=test"
    expect_equal "once the option is repaired, the agent serves again" "200 OK" "$STATUS $BODY"
}

# A misspelt variable in the options file starts the agent on its defaults:
# the start says what it serves with, and warns in the journal and in
# systemctl status that nothing bounds a utility.
misspelt_options_are_seen() {
    local defaults=/etc/default/kva-agent since journal
    since=$(in_container date '+%Y-%m-%d %H:%M:%S')
    in_container sed -i 's/^KVA_AGENT_OPTIONS=/KVA_AGENT_OPTION=/' "$defaults"
    in_container systemctl restart "$service"
    journal=$(in_container journalctl --no-pager -o cat -u "$service" --since "$since" 2>&1)
    expect_contains "every start says its settings in the journal" \
        "Serving with: processes 1, command timeout none, output limit none, stop timeout 30 s" "$journal"
    expect_contains "the settings line is in the agent's log too" "Serving with: processes 1, command timeout none" \
        "$(in_container tail -n 20 "$agent_root/logs/agent.log")"
    expect_contains "the journal warns, with the priority of a warning, that nothing bounds a utility" \
        "WARNING: running with neither a command timeout nor an output limit" \
        "$(in_container journalctl --no-pager -o cat -p warning -u "$service" --since "$since" 2>&1)"
    expect_contains "systemctl status shows the warning" "WARNING: running with neither a command timeout nor an output limit" \
        "$(unit_property "$service" StatusText)"
    in_container sh -e -c "cp /shared/defaults.saved $defaults
        systemctl restart $service"
    journal=$(in_container journalctl --no-pager -o cat -u "$service" --since "$since" 2>&1)
    expect_contains "the repaired start says its limits" \
        "Serving with: processes 4, command timeout 3300 s, output limit 67108864 bytes" "$journal"
    expect_lacks "with limits, systemctl status warns of nothing" "WARNING" "$(unit_property "$service" StatusText)"
}

broken_option_said_once
misspelt_options_are_seen

# --- removal and purge -----------------------------------------------------------------

mapfile -t package_files < <(in_container dpkg-query -L "$package")
apt_in_container remove "$package" >"$work/remove.log" 2>&1
expect_equal "the package is removed" 0 "$?"
expect_equal "the removal stops the socket and the service" "inactive inactive" \
    "$(unit_property "$socket_unit" ActiveState) $(unit_property "$service" ActiveState)"
expect_equal "nothing of the package runs after the removal" "" "$(package_processes)"
expect_true "the removal takes the socket file with the socket unit" in_container test ! -e "$socket"
expect_true "the removal disables both sites" \
    in_container test ! -e /etc/nginx/sites-enabled/kva-agent -a ! -e /etc/apache2/sites-enabled/kva-agent.conf
expect_contains "the removal keeps the agent's log" "Transaction first started" \
    "$(in_container cat "$agent_root/logs/agent.log" 2>&1)"
expect_true "the removal keeps the transactions and the operator's files" \
    in_container test -f "$agent_root/tmp/put1/payload.txt" -a -f "$agent_root/internal/rootchain.pem"

# --- an installation after a removal ---------------------------------------------------

units_state() {
    echo "$(in_container systemctl is-enabled "$socket_unit" "$service" | tr '\n' ' ')$(unit_property "$socket_unit" ActiveState)"
}

# The removal disabled both sites and masked the units: installing again
# brings back all of it, the way it was.
reinstall_after_removal() {
    expect_true "the removal notes the sites it disabled" \
        in_container test -e /var/lib/kva-agent/nginx-site-was-enabled -a -e /var/lib/kva-agent/apache-site-was-enabled
    apt_in_container install /shared/newer.deb >"$work/reinstall.log" 2>&1
    expect_equal "the package installs again after a removal" 0 "$?"
    local log
    log=$(cat "$work/reinstall.log")
    expect_contains "the installation after a removal enables the nginx site again" "kva-agent: nginx site enabled" "$log"
    expect_contains "the installation after a removal enables the Apache site again" "kva-agent: Apache site enabled again" "$log"
    expect_equal "the installation after a removal enables the socket and the service and starts the socket" \
        "enabled enabled active" "$(units_state)"
    expect_equal "the installation after a removal starts the agent" "active" "$(unit_property "$service" ActiveState)"
    http_to "$nginx_port" -X POST "/?transactionId=after-removal&action=test"
    expect_equal "after a removal and an installation nginx passes a test to the agent" "200 OK" "$STATUS $BODY"
    http_to "$apache_port" -X POST "/?transactionId=after-removal-apache&action=test"
    expect_equal "after a removal and an installation Apache passes a test to the agent" "200 OK" "$STATUS $BODY"
    expect_true "the installation forgets what the removal noted" in_container test ! -e /var/lib/kva-agent
}

# Disabling the service alone leaves the socket, which starts the agent at
# the next request: the guide names both units.
disabling_takes_both_units() {
    in_container systemctl disable --now --quiet "$service" 2>/dev/null
    http_to "$nginx_port" -X POST "/?transactionId=service-disabled&action=test"
    expect_equal "with the service alone disabled, the socket listens and the next request starts the agent" \
        "active 200 OK active" "$(unit_property "$socket_unit" ActiveState) $STATUS $BODY $(unit_property "$service" ActiveState)"
    expect_contains "OPERATORS.md disables both units" \
        "systemctl disable --now kva-agent.socket kva-agent.service" \
        "$(tr '\n' ' ' <"$here/../../deploy/OPERATORS.md" | tr -s ' ')"
    in_container systemctl enable --quiet "$service" 2>/dev/null
}

# What the operator disabled stays disabled across a configuration.
disabled_stays_disabled() {
    in_container systemctl disable --now --quiet "$service" "$socket_unit" 2>/dev/null
    apt_in_container install --reinstall /shared/newer.deb >"$work/reinstall-disabled.log" 2>&1
    expect_equal "a configuration keeps units the operator disabled disabled and stopped" \
        "0 disabled disabled inactive inactive" \
        "$? $(units_state) $(unit_property "$service" ActiveState)"
    in_container systemctl enable --now --quiet "$socket_unit" "$service" 2>/dev/null
    http_to "$nginx_port" -X POST "/?transactionId=enabled-again&action=test"
    expect_equal "enabled again by the operator, the agent serves" "200 OK" "$STATUS $BODY"
}

reinstall_after_removal
disabling_takes_both_units
disabled_stays_disabled
apt_in_container remove "$package" >"$work/remove-again.log" 2>&1 || fail_setup "the second removal: $(cat "$work/remove-again.log")"

apt_in_container purge "$package" >"$work/purge.log" 2>&1
expect_equal "the package is purged" 0 "$?"
kept="$agent_root/internal, /etc/kva-agent, /var/log/nginx/kva-agent.access.log, /var/log/nginx/kva-agent.error.log, /var/log/apache2/kva-agent.access.log, /var/log/apache2/kva-agent.error.log, /opt/kva/admin/bin, the account kvaadm"
expect_equal "the purge names exactly what it keeps" "kva-agent: purged; kept for the operator: $kept" \
    "$(tr -d '\r' <"$work/purge.log" | grep '^kva-agent: purged')"
removal_section=$(sed -n '/^## Removal/,/^## /p' "$here/../../deploy/OPERATORS.md" | tr '\n' ' ')
IFS=, read -r -a kept_items <<<"$kept"
for item in "${kept_items[@]}"; do
    item=${item# }
    expect_contains "OPERATORS.md says the purge keeps $item" "$(basename "${item#the account }")" "$removal_section"
done
expect_true "what the purge keeps is there" in_container sh -c "test -f $agent_root/internal/rootchain.pem &&
    test -f /etc/kva-agent/server.crt && getent passwd kvaadm >/dev/null &&
    test -f /var/log/nginx/kva-agent.access.log && test -f /var/log/apache2/kva-agent.access.log"
expect_true "the purge removes the agent's working data" \
    in_container test ! -e "$agent_root/www" -a ! -e "$agent_root/tmp" -a ! -e "$agent_root/logs"
expect_true "the purge forgets what the removals noted" in_container test ! -e /var/lib/kva-agent
left_files=$(in_container sh -c 'for path; do [ -f "$path" ] && echo "$path"; done; true' sh "${package_files[@]}")
expect_equal "the purge leaves none of the package's files" "" "$left_files"
expect_equal "systemd knows nothing of the units any more" "not-found not-found" \
    "$(unit_property "$socket_unit" LoadState) $(unit_property "$service" LoadState)"
expect_equal "nothing of the package runs after the purge" "" "$(package_processes)"

# Without Apache, no advice about its site.
in_container dpkg --purge apache2 >"$work/apache-purge.log" 2>&1 || fail_setup "dpkg --purge apache2: $(cat "$work/apache-purge.log")"
apt_in_container install /shared/package.deb >"$work/install-no-apache.log" 2>&1
expect_equal "the package installs on a machine without Apache" 0 "$?"
expect_lacks "without Apache the installation says nothing of the Apache site" "a2ensite" \
    "$(cat "$work/install-no-apache.log")"
http_to "$nginx_port" -X POST "/?transactionId=again&action=test"
expect_equal "the reinstalled agent serves" "200 OK" "$STATUS $BODY"
expect_equal "an installation after a purge enables the socket and the service and starts the socket" \
    "enabled enabled active" "$(units_state)"
apt_in_container purge "$package" >"$work/purge-again.log" 2>&1
expect_equal "nothing of the package runs after the second purge" "0 " "$? $(package_processes)"

# --- shutdown ----------------------------------------------------------------------------

container_shutdown
expect_equal "the container's shutdown leaves the host's /dev/null alone" "crw-rw-rw- root root" \
    "$(stat -c '%A %U %G' /dev/null)"

check_summary
