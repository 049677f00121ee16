#!/usr/bin/env bash
# The benchmark suite. Builds the agent (Release) and the comparison programs
# of bench/, starts them on this machine only (Unix sockets, nginx and Apache
# httpd on 127.0.0.1), runs every figure for several rounds and prints the median, min
# and max of each value and of the ratios computed per round. The machine is
# shared and noisy, so a figure is a ratio of two things measured side by side
# in the same round. Every answer is checked while measuring; a wrong answer
# fails the run, a slow one never does.
#
#   bench/run.sh [--smoke] [--rounds N] [--publish] [--out DIR]
#                [--only GROUPS] [--agent PATH --bin-dir DIR]
#
#   --smoke      tiny sizes, one short round: proves that every figure still
#                works (CTest's bench_smoke)
#   --publish    also writes the table into bench/README.md and the plot to
#                bench/figures.png
#   --out DIR    where results.md, results.tsv and figures.png go
#                (default build/bench-results)
#   --only GROUPS
#                measures only these figures, a comma-separated list of
#                test, keepalive, exec, output, input, put, body, idle,
#                restart, intake and ops (KVA_BENCH_ONLY=G is --only G); the table
#                holds their rows alone, and there is no plot to publish
#   --agent PATH, --bin-dir DIR
#                an agent.cgi and a directory with the bench_* programs that
#                are already built; without them the script builds both
#
# Must run as root: the agent is started as root and switches to kvaadm.
set -euo pipefail
shopt -s inherit_errexit

top=$(cd "$(dirname "$0")/.." && pwd)
smoke=0 publish=0 rounds="" agent="" bin="" out="" only=${KVA_BENCH_ONLY:-all}
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --publish) publish=1 ;;
    --rounds) rounds=$2; shift ;;
    --out) out=$2; shift ;;
    --only) only=$2; shift ;;
    --agent) agent=$2; shift ;;
    --bin-dir) bin=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--rounds N] [--publish] [--out DIR] [--only GROUPS] [--agent PATH --bin-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
groups=(test keepalive exec output input put body idle restart intake ops)
for group in ${only//,/ }; do
  [ "$group" = all ] || [[ " ${groups[*]} " == *" $group "* ]] ||
    { echo "unknown figure group: $group (one of: ${groups[*]})" >&2; exit 2; }
done
if [ "$publish" = 1 ] && [ "$only" != all ]; then
  echo "--publish needs every figure: it replaces the whole table" >&2
  exit 2
fi
# GROUP: true when the run measures that group of figures.
wants() { [ "$only" = all ] || [[ ",$only," == *",$1,"* ]]; }

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh must run as root (the agent starts as root)" >&2
  exit 1
fi

MiB=1048576
if [ "$smoke" = 1 ]; then
  rounds=${rounds:-1} rate_seconds=0.2 wrk_seconds=1 cold_idle_seconds=0
  out_sizes=(65536 262144) in_size=65536 put_size=$MiB
  body_sizes=(262144 $MiB)
else
  rounds=${rounds:-5} rate_seconds=2 wrk_seconds=2
  out_sizes=($((64 * MiB)) $((256 * MiB))) in_size=$((64 * MiB)) put_size=$((1024 * MiB))
  body_sizes=($((50 * MiB)) $((200 * MiB)))
fi

if [ -z "$agent" ]; then
  "$top/scripts/install-deps.sh"
  build=$top/build/bench
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVA_BUILD_TESTS=OFF -DKVA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target agent.cgi bench_programs
  agent=$build/agent.cgi bin=$build/bench
fi
for program in "$agent" "$bin/bench_client" "$bin/bench_responder" "$bin/bench_tool" "$bin/bench_utility" \
  "$bin/bench_journal_sink" "$bin/bench_attack"; do
  [ -x "$program" ] || { echo "missing program: $program" >&2; exit 1; }
done
PATH=$PATH:/usr/sbin
for tool in nginx apache2 fcgiwrap wrk gnuplot curl setpriv; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
getent passwd kvaadm >/dev/null ||
  useradd --system --no-create-home --home-dir /opt/kva_agent --shell /usr/sbin/nologin kvaadm

# --- clean-up: every process this script starts, the utility, the temp dir
pids=()
declare -A server_pids
work="" utility="" utility_top="" cgroup_base=""
stop_server() {
  local pid=$1 kept=() p
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  pids=(${kept[@]+"${kept[@]}"})
}
# After a failure: which server is gone, and what it said on its way out.
report_servers() {
  local name
  for name in "${!server_pids[@]}"; do
    kill -0 "${server_pids[$name]}" 2>/dev/null && continue
    echo "run.sh: $name (pid ${server_pids[$name]}) is not running; its output and log end with:" >&2
    tail -n 5 "$work/$name.log" "$work/$name/logs/agent.log" 2>/dev/null >&2 || true
  done
}
cleanup() {
  local status=$? pid
  [ "$status" = 0 ] || [ -z "$work" ] || report_servers
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  [ -z "$utility" ] || rm -f "$utility"
  if [ -n "$utility_top" ]; then
    local dir=/opt/kva/admin/bin
    while rmdir "$dir" 2>/dev/null && [ "$dir" != "$utility_top" ]; do dir=$(dirname "$dir"); done
  fi
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$cgroup_base" ] || find "$cgroup_base" -depth -type d -exec rmdir {} + 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'echo "run.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

work=$(mktemp -d /tmp/kva-bench.XXXXXX)
chmod 755 "$work"
out=${out:-$([ "$smoke" = 1 ] && echo "$work/out" || echo "$top/build/bench-results")}
mkdir -p "$out" "$work/sock"
chown kvaadm: "$work/sock"
results=$work/results.tsv
: >"$results"

for dir in /opt/kva /opt/kva/admin /opt/kva/admin/bin; do
  if [ ! -d "$dir" ]; then utility_top=$dir; break; fi
done
mkdir -p /opt/kva/admin/bin
utility_name=kvabench-$$
utility=/opt/kva/admin/bin/$utility_name
install -m 755 "$bin/bench_utility" "$utility"

# The exec figure runs at the common default descriptor limit and again at
# the highest one this machine grants (nr_open, or the hard limit where the
# limit cannot be raised), where closing every descriptor one by one shows.
fd_default=1024
fd_max=$(cat /proc/sys/fs/nr_open)
prlimit --nofile="$fd_max:$fd_max" true 2>/dev/null || fd_max=$(ulimit -Hn)

# --- servers
start_server() { # NAME COMMAND...: started in the background, pid in $server_pid
  local name=$1; shift
  "$@" >>"$work/$name.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  server_pids[$name]=$server_pid
}
# Each of these execs the next, so a server's pid is the one started.
as_kvaadm=(setpriv --reuid=kvaadm --regid=kvaadm --init-groups --)
fd_limit() { echo prlimit --nofile="$1:$1" --; }

# Every agent demands the front-end key, as an installed one does: the figures
# carry the cost of its check. Made for this run only.
front_end_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
make_agent_root() {
  local root=$1
  mkdir -p "$root"/{www,tmp,logs,internal}
  (umask 077; printf '%s' "$front_end_key" >"$root/internal/front_end_key")
  printf '#!/bin/sh\nexit 0\n' >"$root/internal/agent_put_wrapper.sh"
  chmod 755 "$root/internal/agent_put_wrapper.sh"
  chown -R kvaadm: "$root"
}
start_agent() { # NAME FD-LIMIT: agent with root $work/NAME on $work/sock/NAME.sock
  local name=$1
  make_agent_root "$work/$name"
  start_server "$name" $(fd_limit "$2") "$agent" --socket "$work/sock/$name.sock" --no-daemon \
    --basedir "$work/$name/www" --socket-mode 666
}
start_responder() { # NAME MODE FD-LIMIT
  local name=$1 mode=$2
  mkdir -p "$work/$name"/{tmp,logs}
  chown -R kvaadm: "$work/$name"
  start_server "$name" $(fd_limit "$3") "${as_kvaadm[@]}" "$bin/bench_responder" --mode "$mode" \
    --socket "$work/sock/$name.sock" --root "$work/$name" --utility-dir /opt/kva/admin/bin
}

start_agent agent "$fd_default"
agent_pid=$server_pid
# The same agent as a systemd service would run it: journal entries (to a
# stand-in for journald on a socket at journald's path, in a mount namespace
# of its own so that nothing else on the machine sees it) and the metrics
# file.
start_operated_agent() { # NAME
  local name=$1
  make_agent_root "$work/$name"
  start_server "$name" $(fd_limit "$fd_default") unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd/journal && exec "$@"' sh \
    env INVOCATION_ID=kvabench "$agent" --socket "$work/sock/$name.sock" --no-daemon \
    --basedir "$work/$name/www" --socket-mode 666 --metrics-file "$work/$name/logs/kva-agent.prom"
  # Its socket shows that the agent runs in its own mount namespace, where the
  # stand-in is bound before the first request (the agent looks for it once).
  for _ in $(seq 200); do
    [ -S "$work/sock/$name.sock" ] && break
    sleep 0.05
  done
  if [ ! -S "$work/sock/$name.sock" ] || [ "$(readlink "/proc/$server_pid/ns/mnt")" = "$(readlink /proc/self/ns/mnt)" ]; then
    echo "$name did not start in a mount namespace of its own" >&2
    return 1
  fi
  nsenter --target "$server_pid" --mount -- "$bin/bench_journal_sink" /run/systemd/journal/socket \
    "$work/$name-journal.count" >>"$work/$name-journal.log" 2>&1 &
  journal_sink_pid=$!
  pids+=("$journal_sink_pid")
  for _ in $(seq 100); do
    nsenter --target "$server_pid" --mount -- test -S /run/systemd/journal/socket && return 0
    sleep 0.05
  done
  echo "no journal stand-in for $name" >&2
  return 1
}
# The same agent alone in a cgroup v2 made for it under the one this script
# runs in, as the package's unit delegates one: it starts every utility in a
# cgroup of its own. Where no such cgroup can be made here, its series is not
# measured.
make_bench_cgroup() {
  local own mount
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  mount=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2" && $4 == "/") print $5; break } }' \
    /proc/self/mountinfo | head -n 1)
  [ -n "$own" ] && [ -n "$mount" ] || return 1
  mkdir "$mount${own%/}/kvabench-$$" 2>/dev/null || return 1
  cgroup_base=$mount${own%/}/kvabench-$$
  [ -e "$cgroup_base/cgroup.kill" ]
}
start_cgroup_agent() { # NAME
  local name=$1
  make_agent_root "$work/$name"
  start_server "$name" $(fd_limit "$fd_default") sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh \
    "$cgroup_base" "$agent" --socket "$work/sock/$name.sock" --no-daemon --basedir "$work/$name/www" --socket-mode 666
  for _ in $(seq 200); do
    [ -S "$work/sock/$name.sock" ] && break
    sleep 0.05
  done
  grep -q "Commands run in cgroups of their own" "$work/$name.log" ||
    { echo "$name does not run commands in cgroups: $(cat "$work/$name.log")" >&2; return 1; }
}
# The agent as the package's unit shields it (OOMScoreAdjust=-900): every
# utility's child then writes its own score back to 0 before its exec. Not
# measured where even root may not lower a score.
shielded_series=""
if choom -n -900 -- true 2>/dev/null; then
  make_agent_root "$work/agent-shielded"
  start_server agent-shielded $(fd_limit "$fd_default") choom -n -900 -- "$agent" \
    --socket "$work/sock/agent-shielded.sock" --no-daemon --basedir "$work/agent-shielded/www" --socket-mode 666
  shielded_series=agent-shielded
else
  echo "run.sh: this machine lets not even root lower oom_score_adj: the exec figure has no shielded series" >&2
fi
cgroup_series=""
if make_bench_cgroup; then
  start_cgroup_agent agent-cgroup
  cgroup_series=agent-cgroup
else
  echo "run.sh: no cgroup v2 of its own can be made here: the exec figure has no series in cgroups" >&2
fi
start_agent agent-fdmax "$fd_max"
if wants ops; then start_operated_agent agent-ops; fi
# The put figure gets an agent of its own: its memory is measured from a
# start that no large exec has grown. So do the input and body figures: the
# output figure's blocks, given back lazily, stay counted in VmRSS and so in
# any peak measured after them.
start_agent agent-put "$fd_default"
put_agent_pid=$server_pid
start_agent agent-in "$fd_default"
start_responder noop noop "$fd_default"
start_responder fs fs "$fd_default"
start_responder fork fork "$fd_default"
start_responder fork-fdmax fork "$fd_max"
start_responder spawn spawn "$fd_default"
start_responder stream stream "$fd_default"
start_server fcgiwrap $(fd_limit "$fd_default") "${as_kvaadm[@]}" fcgiwrap -c 1 -s "unix:$work/sock/fcgiwrap.sock"

# --- nginx in front of the agent and the responders, plain HTTP on 127.0.0.1
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
  echo "no free port" >&2
  return 1
}
port=$(free_port)
mkdir -p "$work/nginx"
{
  cat <<EOF
worker_processes 1;
daemon off;
user kvaadm;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
# A restart queues hundreds of requests, each holding two connections.
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nginx/client_body;
  fastcgi_temp_path $work/nginx/fastcgi;
  proxy_temp_path $work/nginx/proxy;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    client_max_body_size 0;
    fastcgi_request_buffering off;
    fastcgi_param REQUEST_METHOD \$request_method;
    fastcgi_param QUERY_STRING \$query_string;
    fastcgi_param CONTENT_LENGTH \$content_length;
    fastcgi_param CONTENT_TYPE \$content_type;
    fastcgi_param KVA_FRONT_END_KEY "$front_end_key";
EOF
  for name in agent agent-put noop fs stream restart; do
    echo "    location = /$name { fastcgi_pass unix:$work/sock/$name.sock; }"
  done
  # The same agent over connections nginx keeps (upstream keep-alive).
  echo "    location = /agent-kept { fastcgi_pass agent_kept; fastcgi_keep_conn on; }"
  echo "  }"
  echo "  upstream agent_kept { server unix:$work/sock/agent.sock; keepalive 4; keepalive_timeout 50s; }"
  echo "}"
} >"$work/nginx/nginx.conf"
start_server nginx nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
for _ in $(seq 1000); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.01
done
url=http://127.0.0.1:$port

# --- Apache httpd beside nginx, in front of the same agent and responders:
# one process (mpm_event), plain HTTP on 127.0.0.1, mod_proxy_fcgi
modules=/usr/lib/apache2/modules
apache_port=$(free_port)
mkdir -p "$work/apache"
{
  cat <<EOF
ServerRoot $work/apache
ServerName localhost
PidFile $work/apache/apache.pid
DefaultRuntimeDir $work/apache
Mutex file:$work/apache default
User kvaadm
Group kvaadm
ErrorLog $work/apache/error.log
LogLevel warn
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so
LoadModule env_module $modules/mod_env.so
StartServers 1
ServerLimit 1
ThreadsPerChild 8
MaxRequestWorkers 8
MinSpareThreads 1
MaxSpareThreads 16
Listen 127.0.0.1:$apache_port
LimitRequestBody 0
ProxyFCGIBackendType GENERIC
SetEnv KVA_FRONT_END_KEY "$front_end_key"
EOF
  # A host name of its own for each socket: workers that differ only in the
  # socket path are taken for one and all send to the first socket.
  for name in agent agent-put noop fs stream; do
    echo "ProxyPassMatch \"^/$name\$\" \"unix:$work/sock/$name.sock|fcgi://$name/\""
  done
} >"$work/apache/apache.conf"
apache2 -t -f "$work/apache/apache.conf" >"$work/apache/check.log" 2>&1 ||
  { echo "Apache refuses its configuration: $(cat "$work/apache/check.log")" >&2; exit 1; }
start_server apache apache2 -D FOREGROUND -f "$work/apache/apache.conf"
for _ in $(seq 1000); do
  curl -s -o /dev/null "http://127.0.0.1:$apache_port/" && break
  sleep 0.01
done
apache_url=http://127.0.0.1:$apache_port

# --- measuring
record() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$results"; }
# FIGURE SERIES ROUND COMMAND...: records what COMMAND prints; its failure
# (a wrong answer) ends the run.
measure() {
  local value
  value=$("${@:4}")
  record "$1" "$2" "$3" "$value"
}
# The same for a COMMAND that prints a rate and a CPU time per request; the
# CPU time goes to FIGURE-cpu.
measure_rate() {
  local value
  value=$("${@:4}")
  record "$1" "$2" "$3" "${value% *}"
  record "$1-cpu" "$2" "$3" "${value#* }"
}
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
mib_per_second() { awk -v b="$1" -v s="$2" -v m=$MiB 'BEGIN { printf "%.6f", b / m / s }'; }
# The key goes to the responders too, which ignore it.
client() { "$bin/bench_client" --wait-ms 10000 --param "KVA_FRONT_END_KEY=$front_end_key" "$@"; }
peak_reset() { echo 5 >"/proc/$1/clear_refs"; }
peak_mib() { awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$1/status"; }
rss_mib() { awk '/^VmRSS/ { printf "%.3f", $2 / 1024 }' "/proc/$1/status"; }
human() { awk -v b="$1" 'BEGIN { split("B KiB MiB GiB", u); i = 1; while (b >= 1024 && i < 4) { b /= 1024; i++ } printf "%g %s", b, u[i] }'; }

ok_answer=$'Content-type: text/html\n\nOK'
hello_output=$'Content-type: text/plain\n\nhello\n'
"$bin/bench_tool" exec-body "$utility_name" 0 >"$work/hello.json"

# The server's CPU time, its reaped children's included: per request it is a
# cost that the machine's noise hardly moves, reported beside the rates.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
rate_and_cpu() { # SERVER REQUESTS SECONDS TICKS: "requests/s CPU-µs-per-request"
  awk -v n="$2" -v s="$3" -v t="$4" -v hz="$hz" -v server="$1" 'BEGIN {
    if (n == 0) { print "no request answered by " server > "/dev/stderr"; exit 1 }
    printf "%.6f %.3f\n", n / s, t * 1e6 / hz / n }'
}
rate() { # SERVER CLIENT-ARGS...: "requests/s CPU-µs-per-request"
  local line before after
  before=$(cpu_ticks "${server_pids[$1]}")
  line=$(client --socket "$work/sock/$1.sock" --seconds "$rate_seconds" "${@:2}")
  after=$(cpu_ticks "${server_pids[$1]}")
  rate_and_cpu "$1" "$(field requests "$line")" "$(field seconds "$line")" $((after - before))
}
test_rate() { rate "$1" --query "transactionId=bench&action=test" --expect-raw "$ok_answer"; }
exec_rate() {
  rate "$1" --query "transactionId=bench&action=exec" --body-file "$work/hello.json" \
    --expect-exec-output "$hello_output"
}
fcgiwrap_rate() {
  rate fcgiwrap --param "SCRIPT_FILENAME=$utility" --expect-raw $'Content-type: text/plain\r\n\r\nhello\n'
}
wrk_rate() { # SERVER [FRONT]: "requests/s CPU-µs-per-request" through nginx or apache
  local line before after front=${2:-nginx} base=$url
  [ "$front" = nginx ] || base=$apache_url
  before=$(cpu_ticks "${server_pids[$1]}")
  line=$(EXPECT_BODY=OK wrk -t1 -c2 -d"${wrk_seconds}s" -s "$top/bench/check.lua" \
    "$base/$1?transactionId=wrk&action=test")
  if [ "$(field bad "$line")" != 0 ] || [ "$(field requests "$line")" = 0 ]; then
    echo "wrong answers through $front from $1: $line" >&2
    return 1
  fi
  after=$(cpu_ticks "${server_pids[$1]}")
  rate_and_cpu "$1" "$(field requests "$line")" "$(field seconds "$line")" $((after - before))
}
# LOCATION: "requests/s CPU-µs-per-request" of the agent through nginx at
# /agent (a connection per request) or /agent-kept (kept connections).
keepalive_rate() {
  local line before after
  before=$(cpu_ticks "$agent_pid")
  line=$(EXPECT_BODY=OK wrk -t1 -c2 -d"${wrk_seconds}s" -s "$top/bench/check.lua" \
    "$url/$1?transactionId=wrk&action=test")
  if [ "$(field bad "$line")" != 0 ] || [ "$(field requests "$line")" = 0 ]; then
    echo "wrong answers through nginx at /$1: $line" >&2
    return 1
  fi
  after=$(cpu_ticks "$agent_pid")
  rate_and_cpu "$1" "$(field requests "$line")" "$(field seconds "$line")" $((after - before))
}
exec_mib() { # SOCKET BODY BYTES CLIENT-CHECK...: MiB/s of one exec request moving BYTES
  local line
  line=$(client --socket "$work/sock/$1.sock" --count 1 --query "transactionId=big&action=exec" \
    --body-file "$2" "${@:4}")
  mib_per_second "$3" "$(field seconds "$line")"
}
tool_mib() { # BYTES TOOL-ARGS...: MiB/s of a bench_tool reference moving BYTES
  local line
  line=$("$bin/bench_tool" "${@:2}")
  mib_per_second "$1" "$(field seconds "$line")"
}
# FIGURE SERIES ROUND BYTES TOOL-ARGS...: the same, with the CPU time of both
# ends of the pipe recorded as SERIES-cpu, in ms
pipe_mib() {
  local line
  line=$("$bin/bench_tool" "${@:5}")
  record "$1" "$2-cpu" "$3" "$(awk -v c="$(field cpu "$line")" 'BEGIN { printf "%.3f", c * 1000 }')"
  mib_per_second "$4" "$(field seconds "$line")"
}
minor_faults() { awk '{ print $10 }' "/proc/$1/stat"; }
# FIGURE ROUND BYTES BODY PER-SERIES PER-BYTES CLIENT-CHECK...: MiB/s of the
# exec request of the agent named $measured; its peak RSS (reset before), that
# peak per PER-BYTES as PER-SERIES, its CPU time, the utility's included, in
# ms and its own minor page faults are recorded on the way, each series name
# after $agent_series (agent; cold-agent for a request after other work;
# fresh-agent for the first large request of an agent just started)
measured=agent agent_series=agent
agent_mib() {
  local value peak before after faults pid=${server_pids[$measured]}
  peak_reset "$pid"
  before=$(cpu_ticks "$pid")
  faults=$(minor_faults "$pid")
  value=$(exec_mib "$measured" "$4" "$3" "${@:7}")
  after=$(cpu_ticks "$pid")
  faults=$(($(minor_faults "$pid") - faults))
  peak=$(peak_mib "$pid")
  record "$1" "$agent_series-peak" "$2" "$peak"
  record "$1" "${5/agent/$agent_series}" "$2" "$(awk -v p="$peak" -v b="$6" -v m=$MiB 'BEGIN { printf "%.6f", p * m / b }')"
  record "$1" "$agent_series-cpu" "$2" "$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.3f", t * 1000 / hz }')"
  record "$1" "$agent_series-faults" "$2" "$faults"
  echo "$value"
}
# The agent as a panel meets it with a large request: it has just served
# other requests (a small exec, a test) and then had none for longer than it
# keeps its memory for the next large one (5 s), so whatever it gives back
# when idle is given back. Arguments as agent_mib's; the series are named
# cold-agent.
cold_idle_seconds=${cold_idle_seconds:-6}
cold_agent_mib() {
  client --socket "$work/sock/$measured.sock" --count 1 --query "transactionId=small&action=exec" \
    --body-file "$work/hello.json" --expect-exec-output "$hello_output" >/dev/null
  client --socket "$work/sock/$measured.sock" --count 1 --query "transactionId=small&action=test" \
    --expect-raw "$ok_answer" >/dev/null
  sleep "$cold_idle_seconds"
  agent_series=cold-agent agent_mib "$@"
}
# The worst case: an agent started just before (start_fresh_agent, outside
# the measurement's subshell so that the clean-up knows it), which has served
# one `test`, so that every page of the large request is fresh. Arguments as
# agent_mib's; the series are named fresh-agent.
start_fresh_agent() { start_agent agent-fresh "$fd_default"; }
stop_fresh_agent() {
  stop_server "${server_pids[agent-fresh]}"
  rm -rf "$work/agent-fresh"
}
fresh_agent_mib() {
  client --socket "$work/sock/agent-fresh.sock" --count 1 --query "transactionId=small&action=test" \
    --expect-raw "$ok_answer" >/dev/null
  measured=agent-fresh agent_series=fresh-agent agent_mib "$@"
}
# NAME SERIES: what an idle serving process holds once it has given back what
# it keeps for the next large request, recorded as SERIES: its VmRSS, the
# part of it that is lazily freed (the kernel takes those pages first,
# without writing them anywhere), and the rest.
idle_memory_after_large() {
  local rss lazy pid=${server_pids[$1]}
  rss=$(rss_mib "$pid")
  lazy=$(awk '/^LazyFree/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/smaps_rollup")
  record idle "$2-rss-idle" 1 "$rss"
  record idle "$2-lazyfree-idle" 1 "${lazy:-0}"
  record idle "$2-held-idle" 1 "$(awk -v r="$rss" -v l="${lazy:-0}" 'BEGIN { printf "%.3f", r - l }')"
}
put_mib() { # LOCATION ROUND [FRONT]: MiB/s of one upload through nginx or apache, the stored file checked
  local answer front=${3:-nginx} base=$url
  [ "$front" = nginx ] || base=$apache_url
  local transaction=put-$front$2
  local stored=$work/$1/tmp/$transaction/blob
  answer=$(curl -sS -o "$work/put.answer" -w '%{http_code} %{time_total}' -H 'Expect:' -X POST \
    -T "$work/put.bin" "$base/$1?transactionId=$transaction&action=put&file=blob&tar=0")
  if [ "${answer%% *}" != 200 ] || [ "$(cat "$work/put.answer")" != OK ] || ! cmp -s "$work/put.bin" "$stored"; then
    echo "wrong put through $front to $1: HTTP ${answer%% *}, answer '$(head -c 300 "$work/put.answer")'," \
      "stored $(stat -c %s "$stored" 2>/dev/null || echo no) of $put_size bytes" >&2
    return 1
  fi
  rm -rf "$work/$1/tmp/$transaction"
  mib_per_second "$put_size" "${answer#* }"
}
start_up() { # NAME: starts an agent or a noop responder, serves one test; prints ms and RSS
  local begin end
  begin=$EPOCHREALTIME
  if [ "$1" = idle-agent ]; then start_agent "$1" "$fd_default"; else start_responder "$1" noop "$fd_default"; fi
  client --socket "$work/sock/$1.sock" --count 1 --query "transactionId=idle&action=test" \
    --expect-raw "$ok_answer" >/dev/null
  end=$EPOCHREALTIME
  start_ms=$(awk -v b="$begin" -v e="$end" 'BEGIN { printf "%.3f", (e - b) * 1000 }')
  start_rss=$(rss_mib "$server_pid")
  stop_server "$server_pid"
}
say() { printf '%s\n' "$*" >&2; }

say "bench: $rounds round(s), agent $agent, results in $out"


# Every round runs its servers in turn, in reverse order on even rounds, so
# that going first or last (a warm page cache, a freed heap) favours no one.
in_turn() { # ROUND ITEM...
  local round=$1; shift
  if [ $((round % 2)) = 0 ]; then printf '%s\n' "$@" | tac; else printf '%s\n' "$@"; fi
}

# Restarts and several serving processes (bench/restart_figures.sh), reloads
# (bench/reload_figures.sh), and the intake (bench/intake_figures.sh).
if wants restart; then
  source "$top/bench/restart_figures.sh"
  source "$top/bench/reload_figures.sh"
fi
if wants intake; then source "$top/bench/intake_figures.sh"; fi
# The side-by-side attacks script (bench/intake_attacks.sh) proves that it
# still works: this agent against itself, its two quickest modes.
if wants intake && [ "$smoke" = 1 ]; then
  BENCH_BIN=$bin "$top/bench/intake_attacks.sh" "$agent" "$agent" stop,kept 1 >/dev/null 2>"$work/intake-attacks.log" ||
    { cat "$work/intake-attacks.log" >&2; exit 1; }
fi

if wants ops; then
say "figure: CPU per request with journal entries and the metrics file, and without"
for round in $(seq "$rounds"); do
  for server in $(in_turn "$round" agent agent-ops); do
    measure_rate ops-test "$server" "$round" test_rate "$server"
    measure_rate ops-exec "$server" "$round" exec_rate "$server"
  done
done
# The entries and the file were written, not skipped: the figure is void
# otherwise. The file's last writing comes at the agent's stop.
stop_server "${server_pids[agent-ops]}"
kill -TERM "$journal_sink_pid"
wait "$journal_sink_pid"
journal_entries=$(field entries "$(cat "$work/agent-ops-journal.count")")
if [ "${journal_entries:-0}" -lt 3 ] || ! grep -q '^kva_agent_requests_total{action="exec",outcome="answered"} [1-9]' \
  "$work/agent-ops/logs/kva-agent.prom"; then
  echo "the agent with journal and metrics sent ${journal_entries:-no} entries and wrote:" >&2
  cat "$work/agent-ops/logs/kva-agent.prom" >&2 || true
  exit 1
fi
record ops journal-entries 1 "$journal_entries"
fi

if wants test; then
say "figure: test requests/s, direct, through nginx and through Apache"
for round in $(seq "$rounds"); do
  for server in $(in_turn "$round" noop fs agent); do measure_rate test-direct "$server" "$round" test_rate "$server"; done
  for front in $(in_turn "$round" nginx apache); do
    for server in $(in_turn "$round" noop fs agent); do
      measure_rate "test-$front" "$server" "$round" wrk_rate "$server" "$front"
    done
  done
done
fi

if wants keepalive; then
say "figure: test requests/s through nginx, with and without upstream keep-alive"
for round in $(seq "$rounds"); do
  for location in $(in_turn "$round" agent agent-kept); do
    measure_rate test-keepalive "$location" "$round" keepalive_rate "$location"
  done
done
fi

if wants exec; then
say "figure: exec of a trivial utility, requests/s (descriptor limit $fd_default, then $fd_max)"
exec_series() { # SERVER
  if [ "$1" = fcgiwrap ]; then fcgiwrap_rate; else exec_rate "$1"; fi
}
for round in $(seq "$rounds"); do
  for series in $(in_turn "$round" fork spawn fcgiwrap agent $shielded_series $cgroup_series); do
    measure_rate exec "$series" "$round" exec_series "$series"
  done
  for series in $(in_turn "$round" fork agent agent-default); do
    case $series in
      agent-default) measure_rate exec-fdmax agent-default "$round" exec_series agent ;;
      *) measure_rate exec-fdmax "$series" "$round" exec_series "$series-fdmax" ;;
    esac
  done
done
fi

if wants output; then
output_series() { # SERIES BYTES ROUND: MiB/s; the agent's peak RSS and CPU time are recorded on the way
  case $1 in
    pipe) pipe_mib "out-$2" pipe "$3" "$2" pipe-out "$utility" "$2" ;;
    escape) tool_mib "$2" escape "$2" ;;
    fork) exec_mib fork "$work/emit.json" "$2" --expect-exec-pattern "$2" ;;
    agent) agent_mib "out-$2" "$3" "$2" "$work/emit.json" agent-peak-per-size "$2" --expect-exec-pattern "$2" ;;
    cold-pipe) pipe_mib "out-$2" cold-pipe "$3" "$2" pipe-out "$utility" "$2" ;;
    cold-agent)
      cold_agent_mib "out-$2" "$3" "$2" "$work/emit.json" agent-peak-per-size "$2" --expect-exec-pattern "$2"
      ;;
    fresh-agent)
      fresh_agent_mib "out-$2" "$3" "$2" "$work/emit.json" agent-peak-per-size "$2" --expect-exec-pattern "$2"
      ;;
  esac
}
for size in "${out_sizes[@]}"; do
  say "figure: a utility writing $(human "$size") to stdout, five requests in a row, then one after other work"
  "$bin/bench_tool" exec-body "$utility_name" 0 emit "$size" >"$work/emit.json"
  for round in $(seq "$rounds"); do
    for series in $(in_turn "$round" pipe escape fork agent); do
      measure "out-$size" "$series" "$round" output_series "$series" "$size" "$round"
    done
  done
  for round in $(seq "$rounds"); do
    for series in $(in_turn "$round" cold-pipe cold-agent fresh-agent); do
      [ "$series" != fresh-agent ] || start_fresh_agent
      measure "out-$size" "$series" "$round" output_series "$series" "$size" "$round"
      [ "$series" != fresh-agent ] || stop_fresh_agent
    done
  done
done
rm -f "$work/emit.json"
fi

if wants input; then
say "figure: $(human "$in_size") of stdin into a utility that discards it"
measured=agent-in
"$bin/bench_tool" exec-body "$utility_name" "$in_size" discard >"$work/discard.json"
in_body=$(stat -c %s "$work/discard.json")
input_series() { # SERIES ROUND: MiB/s; the agent's peak RSS and CPU time are recorded on the way
  case $1 in
    pipe) pipe_mib in pipe "$2" "$in_size" pipe "$utility" "$in_size" ;;
    parse) tool_mib "$in_size" parse "$work/discard.json" ;;
    agent)
      agent_mib in "$2" "$in_size" "$work/discard.json" agent-peak-per-body "$in_body" \
        --expect-exec-output "$in_size"$'\n'
      ;;
    cold-pipe) pipe_mib in cold-pipe "$2" "$in_size" pipe "$utility" "$in_size" ;;
    cold-agent)
      cold_agent_mib in "$2" "$in_size" "$work/discard.json" agent-peak-per-body "$in_body" \
        --expect-exec-output "$in_size"$'\n'
      ;;
    fresh-agent)
      fresh_agent_mib in "$2" "$in_size" "$work/discard.json" agent-peak-per-body "$in_body" \
        --expect-exec-output "$in_size"$'\n'
      ;;
    *) exec_mib "$1" "$work/discard.json" "$in_size" --expect-exec-output "$in_size"$'\n' ;;
  esac
}
for round in $(seq "$rounds"); do
  for series in $(in_turn "$round" pipe parse fork agent); do
    measure in "$series" "$round" input_series "$series" "$round"
  done
done
for round in $(seq "$rounds"); do
  for series in $(in_turn "$round" cold-pipe cold-agent fresh-agent); do
    [ "$series" != fresh-agent ] || start_fresh_agent
    measure in "$series" "$round" input_series "$series" "$round"
    [ "$series" != fresh-agent ] || stop_fresh_agent
  done
done
rm -f "$work/discard.json"
measured=agent
fi
# What the large figures leave behind in the agents that served them, at
# once and once they have been idle.
if wants output || wants input; then
  record idle agent-rss-after-large 1 "$(rss_mib "$agent_pid")"
  sleep "$cold_idle_seconds"
  if wants output; then idle_memory_after_large agent out-agent; fi
  if wants input; then idle_memory_after_large agent-in in-agent; fi
fi

if wants put; then
say "figure: a $(human "$put_size") put through nginx and through Apache"
"$bin/bench_tool" pattern "$put_size" >"$work/put.bin"
put_series() { # SERIES ROUND FIGURE FRONT: MiB/s; the agent's peak RSS is recorded on the way
  local value
  case $1 in
    stream) put_mib stream "$2" "$4" ;;
    agent)
      peak_reset "$put_agent_pid"
      value=$(put_mib agent-put "$2" "$4")
      record "$3" agent-peak "$2" "$(peak_mib "$put_agent_pid")"
      echo "$value"
      ;;
  esac
}
for round in $(seq "$rounds"); do
  for front in $(in_turn "$round" nginx apache); do
    figure=put
    [ "$front" = nginx ] || figure=put-apache
    for series in $(in_turn "$round" stream agent); do
      measure "$figure" "$series" "$round" put_series "$series" "$round" "$figure" "$front"
    done
  done
done
rm -f "$work/put.bin"
fi

if wants body; then
# The serving process's peak memory while it parses an exec body whose one
# command carries the input, runs the command and answers: beside the body's
# size, since the body and the input's string are what it has to hold.
body_memory() { # BODY-FILE INPUT-BYTES ROUND: records the agent's peak RSS and its ratio to the body
  local peak bytes
  bytes=$(stat -c %s "$1")
  peak_reset "${server_pids[agent-in]}"
  exec_mib agent-in "$1" "$2" --expect-exec-output "$2"$'\n' >/dev/null
  peak=$(peak_mib "${server_pids[agent-in]}")
  record "body-$2" agent-peak "$3" "$peak"
  record "body-$2" agent-peak-per-body "$3" "$(awk -v p="$peak" -v b="$bytes" -v m=$MiB 'BEGIN { printf "%.6f", p * m / b }')"
}
for size in "${body_sizes[@]}"; do
  say "figure: peak memory of the agent serving an exec body with $(human "$size") of input"
  "$bin/bench_tool" exec-body "$utility_name" "$size" discard >"$work/body.json"
  for round in $(seq "$rounds"); do body_memory "$work/body.json" "$size" "$round"; done
done
rm -f "$work/body.json"
fi

if wants idle; then
say "figure: idle agent"
for round in $(seq "$rounds"); do
  for server in $(in_turn "$round" agent noop); do
    start_up "idle-$server"
    record idle "$server-start" "$round" "$start_ms"
    record idle "$server-rss" "$round" "$start_rss"
  done
done
fi

# --- statistics: median, min and max over the rounds
values() { awk -F'\t' -v f="$1" -v s="$2" '$1 == f && $2 == s { print $4 }' "$results"; }
ratios() {
  awk -F'\t' -v f="$1" -v a="$2" -v b="$3" '
    $1 == f && $2 == a { A[$3] = $4 } $1 == f && $2 == b { B[$3] = $4 }
    END { for (r in A) if ((r in B) && B[r] > 0) printf "%.6f\n", A[r] / B[r] }' "$results"
}
summary() { # values on stdin -> "median min max"
  sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) { print "- - -"; exit }
          m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          print m, v[1], v[NR] }'
}
format() { # DECIMALS median min max
  awk -v d="$1" -v m="$2" -v lo="$3" -v hi="$4" 'BEGIN {
    if (m == "-") { print "| - | - | -"; exit }
    printf "| %.*f | %.*f | %.*f", d, m, d, lo, d, hi }'
}
table=$work/table.md
verdict() { # MEDIAN OP GOAL
  awk -v m="$1" -v op="$2" -v g="$3" 'BEGIN {
    if (m == "-") { printf "%s %s: **not measured**", op, g; exit }
    ok = op == "≥" ? m >= g : m <= g
    printf "%s %s: **%s**", op, g, ok ? "met" : "missed" }'
}
row() { # LABEL WHAT DECIMALS "MEDIAN MIN MAX" [OP GOAL]
  local goal=""
  [ $# -lt 5 ] || goal=$(verdict "${4%% *}" "$5" "$6")
  echo "| $1 | $2 $(format "$3" $4) | $goal |" >>"$table"
}
of() { values "$1" "$2" | summary; }
ratio_of() { ratios "$1" "$2" "$3" | summary; }
# FIGURE-A FIGURE-B SERIES: SERIES of one figure over the same series of
# another, per round.
cross_ratio_of() {
  awk -F'\t' -v a="$1" -v b="$2" -v s="$3" '
    $1 == a && $2 == s { A[$3] = $4 } $1 == b && $2 == s { B[$3] = $4 }
    END { for (r in A) if ((r in B) && B[r] > 0) printf "%.6f\n", A[r] / B[r] }' "$results" | summary
}

{
  echo "| figure | value | median | min | max | goal |"
  echo "|---|---|---:|---:|---:|---|"
} >"$table"
ops_rows() {
  row "journal entries and metrics file, CPU µs per request (same round)" "\`test\`: agent" 0 "$(of ops-test-cpu agent)"
  row "" "\`test\`: agent with journal and metrics" 0 "$(of ops-test-cpu agent-ops)"
  row "" "\`test\`: with ÷ without (reported)" 2 "$(ratio_of ops-test-cpu agent-ops agent)"
  row "" "exec: agent" 0 "$(of ops-exec-cpu agent)"
  row "" "exec: agent with journal and metrics" 0 "$(of ops-exec-cpu agent-ops)"
  row "" "exec: with ÷ without (reported)" 2 "$(ratio_of ops-exec-cpu agent-ops agent)"
  row "" "journal entries received (all rounds)" 0 "$(of ops journal-entries)"
}
if wants test; then
for via in direct nginx apache; do
  case $via in
    direct) label="\`test\`, req/s, direct client" ;;
    nginx) label="\`test\`, req/s, wrk through nginx" ;;
    apache) label="\`test\`, req/s, wrk through Apache" ;;
  esac
  row "$label" "noop responder" 0 "$(of "test-$via" noop)"
  row "" "filesystem responder" 0 "$(of "test-$via" fs)"
  row "" "agent" 0 "$(of "test-$via" agent)"
  if [ "$via" = apache ]; then
    row "" "agent ÷ filesystem responder" 2 "$(ratio_of "test-$via" agent fs)"
    row "" "agent through Apache ÷ agent through nginx (reported)" 2 "$(cross_ratio_of test-apache test-nginx agent)"
  else
    row "" "agent ÷ filesystem responder" 2 "$(ratio_of "test-$via" agent fs)" "≥" 0.9
  fi
  row "" "agent ÷ noop responder (reported)" 2 "$(ratio_of "test-$via" agent noop)"
  row "" "CPU µs per request: filesystem responder" 0 "$(of "test-$via-cpu" fs)"
  row "" "CPU µs per request: agent" 0 "$(of "test-$via-cpu" agent)"
done
fi
if wants keepalive; then
row "\`test\`, req/s, wrk through nginx, upstream keep-alive" "agent, a connection per request" 0 "$(of test-keepalive agent)"
row "" "agent, kept connections (\`fastcgi_keep_conn on\`, \`keepalive 4\`)" 0 "$(of test-keepalive agent-kept)"
row "" "kept ÷ a connection per request (reported)" 2 "$(ratio_of test-keepalive agent-kept agent)"
row "" "CPU µs per request: agent, a connection per request" 0 "$(of test-keepalive-cpu agent)"
row "" "CPU µs per request: agent, kept connections" 0 "$(of test-keepalive-cpu agent-kept)"
fi
if wants exec; then
row "exec of a trivial utility, req/s, fd limit $fd_default" "fork responder" 0 "$(of exec fork)"
row "" "posix_spawn responder" 0 "$(of exec spawn)"
row "" "fcgiwrap" 0 "$(of exec fcgiwrap)"
row "" "agent" 0 "$(of exec agent)"
row "" "agent, every utility in a cgroup of its own" 0 "$(of exec agent-cgroup)"
row "" "agent ÷ posix_spawn responder" 2 "$(ratio_of exec agent spawn)" "≥" 1.0
row "" "agent in cgroups ÷ agent" 2 "$(ratio_of exec agent-cgroup agent)" "≥" 0.95
row "" "agent at oom_score_adj -900 (the unit's) ÷ agent (reported)" 2 "$(ratio_of exec agent-shielded agent)"
row "" "agent ÷ fork responder" 2 "$(ratio_of exec agent fork)" "≥" 0.9
row "" "agent ÷ fcgiwrap" 2 "$(ratio_of exec agent fcgiwrap)" "≥" 1.2
row "" "CPU µs per request, children's included: fork responder" 0 "$(of exec-cpu fork)"
row "" "CPU µs per request, children's included: posix_spawn responder" 0 "$(of exec-cpu spawn)"
row "" "CPU µs per request: agent" 0 "$(of exec-cpu agent)"
row "" "CPU µs per request: agent in cgroups" 0 "$(of exec-cpu agent-cgroup)"
row "" "CPU µs per request: agent at oom_score_adj -900" 0 "$(of exec-cpu agent-shielded)"
row "the same, fd limit $fd_max" "fork responder" 0 "$(of exec-fdmax fork)"
row "" "agent" 0 "$(of exec-fdmax agent)"
row "" "agent ÷ agent at fd limit $fd_default" 2 "$(ratio_of exec-fdmax agent agent-default)" "≥" 0.9
row "" "agent ÷ fork responder" 2 "$(ratio_of exec-fdmax agent fork)" "≥" 0.9
row "" "CPU µs per request: agent" 0 "$(of exec-fdmax-cpu agent)"
fi
# FIGURE PIPE-NOTE PER-WHAT PER-SERIES: the rows of one request after other
# work, its raw pipe measured in the same round
cold_rows() {
  row "" "cold, one request after other work and $cold_idle_seconds s idle: raw pipe $2" 1 "$(of "$1" cold-pipe)"
  row "" "cold: agent" 1 "$(of "$1" cold-agent)"
  row "" "cold: agent ÷ raw pipe" 2 "$(ratio_of "$1" cold-agent cold-pipe)" "≥" 0.25
  row "" "cold: CPU ms per request, agent and utility" 0 "$(of "$1" cold-agent-cpu)"
  row "" "cold: agent's minor page faults per request (reported)" 0 "$(of "$1" cold-agent-faults)"
  row "" "cold: agent peak RSS ÷ $3" 2 "$(of "$1" "cold-$4")" "≤" 2.1
  row "" "fresh: an agent's first large request after its start, MiB/s (reported)" 1 "$(of "$1" fresh-agent)"
  row "" "fresh: ÷ the cold raw pipe (reported)" 2 "$(ratio_of "$1" fresh-agent cold-pipe)"
  row "" "fresh: agent's minor page faults per request (reported)" 0 "$(of "$1" fresh-agent-faults)"
}
if wants output; then
for size in "${out_sizes[@]}"; do
  row "$(human "$size") to stdout, client to client, MiB/s" "raw pipe (64 KiB reads after poll)" 1 "$(of "out-$size" pipe)"
  row "" "json-c escaping alone" 1 "$(of "out-$size" escape)"
  row "" "fork responder" 1 "$(of "out-$size" fork)"
  row "" "agent" 1 "$(of "out-$size" agent)"
  row "" "agent ÷ raw pipe" 2 "$(ratio_of "out-$size" agent pipe)" "≥" 0.5
  row "" "agent ÷ json-c escaping (reported)" 2 "$(ratio_of "out-$size" agent escape)"
  row "" "CPU ms per request: raw pipe, reader and utility" 0 "$(of "out-$size" pipe-cpu)"
  row "" "CPU ms per request: agent and utility" 0 "$(of "out-$size" agent-cpu)"
  row "" "agent's CPU ÷ the raw pipe's (reported)" 2 "$(ratio_of "out-$size" agent-cpu pipe-cpu)"
  row "" "agent peak RSS, MiB" 1 "$(of "out-$size" agent-peak)"
  row "" "agent peak RSS ÷ output size" 2 "$(of "out-$size" agent-peak-per-size)" "≤" 2.1
  row "" "agent's minor page faults per request (reported)" 0 "$(of "out-$size" agent-faults)"
  cold_rows "out-$size" "(64 KiB reads after poll)" "output size" agent-peak-per-size
done
fi
if wants input; then
row "$(human "$in_size") of stdin, client to utility, MiB/s" "raw pipe" 1 "$(of in pipe)"
row "" "json-c parsing the request body alone" 1 "$(of in parse)"
row "" "fork responder" 1 "$(of in fork)"
row "" "agent" 1 "$(of in agent)"
row "" "agent ÷ raw pipe" 2 "$(ratio_of in agent pipe)" "≥" 0.5
row "" "agent ÷ json-c parsing (reported)" 2 "$(ratio_of in agent parse)"
row "" "CPU ms per request: raw pipe, writer and utility" 0 "$(of in pipe-cpu)"
row "" "CPU ms per request: agent and utility" 0 "$(of in agent-cpu)"
row "" "agent's CPU ÷ the raw pipe's (reported)" 2 "$(ratio_of in agent-cpu pipe-cpu)"
row "" "agent peak RSS, MiB" 1 "$(of in agent-peak)"
row "" "agent peak RSS ÷ body size" 2 "$(of in agent-peak-per-body)" "≤" 2.1
row "" "agent's minor page faults per request (reported)" 0 "$(of in agent-faults)"
cold_rows in "" "body size" agent-peak-per-body
fi
if wants put; then
row "$(human "$put_size") put through nginx, MiB/s" "streaming responder" 1 "$(of put stream)"
row "" "agent" 1 "$(of put agent)"
row "" "agent ÷ streaming responder" 2 "$(ratio_of put agent stream)" "≥" 0.8
row "" "agent peak RSS, MiB" 1 "$(of put agent-peak)" "≤" 16
row "$(human "$put_size") put through Apache, MiB/s" "streaming responder" 1 "$(of put-apache stream)"
row "" "agent" 1 "$(of put-apache agent)"
row "" "agent ÷ streaming responder" 2 "$(ratio_of put-apache agent stream)"
row "" "agent through Apache ÷ agent through nginx (reported)" 2 "$(cross_ratio_of put-apache put agent)"
row "" "agent peak RSS, MiB" 1 "$(of put-apache agent-peak)"
fi
if wants body; then
for size in "${body_sizes[@]}"; do
  row "exec body with $(human "$size") of input" "agent peak RSS, MiB" 1 "$(of "body-$size" agent-peak)"
  row "" "agent peak RSS ÷ body size" 2 "$(of "body-$size" agent-peak-per-body)" "≤" 2.1
done
fi
if wants idle; then
row "idle" "agent start-up to a served \`test\`, ms" 1 "$(of idle agent-start)"
row "" "noop responder start-up, ms" 1 "$(of idle noop-start)"
row "" "agent RSS after one \`test\`, MiB" 1 "$(of idle agent-rss)"
row "" "noop responder RSS, MiB" 1 "$(of idle noop-rss)"
fi
if wants output || wants input; then
row "" "RSS of the agent that served the output figures, after them, MiB" 1 "$(of idle agent-rss-after-large)"
for figures in out in; do
  [ "$figures" = out ] && what=output || what=input
  wants "$what" || continue
  row "" "the agent of the $what figures $cold_idle_seconds s after them, idle: VmRSS, MiB" 1 "$(of idle "$figures-agent-rss-idle")"
  row "" "the same: lazily freed (LazyFree), MiB" 1 "$(of idle "$figures-agent-lazyfree-idle")"
  row "" "the same: held, VmRSS less LazyFree, MiB" 1 "$(of idle "$figures-agent-held-idle")"
done
fi
if wants restart; then restart_rows; reload_rows; fi
if wants intake; then intake_rows; fi
if wants ops; then ops_rows; fi
if [ "$only" != all ]; then
  {
    echo "Figures of $(date '+%Y-%m-%d %H:%M') on $(uname -sr), $(nproc) cores, $rounds round(s) each, only: $only."
    echo
    cat "$table"
  } >"$out/results.md"
  cp "$results" "$out/results.tsv"
  cat "$out/results.md"
  exit 0
fi

# --- the plot: medians with min-max bars, the agent beside its references
plot_data() { # FILE, then lines "LABEL FIGURE SERIES..." on stdin (- marks a gap)
  local label figure series line s
  while read -r label figure series; do
    line="\"${label//_/ }\""
    for s in $series; do
      if [ "$s" = - ]; then line+=" - - -"; else line+=" $(of "$figure" "$s")"; fi
    done
    echo "$line"
  done >"$1"
}
plot_data "$work/plot-test.dat" <<DATA
direct test-direct noop fs agent
nginx test-nginx noop fs agent
Apache test-apache noop fs agent
DATA
plot_data "$work/plot-exec.dat" <<DATA
fd_limit_$fd_default exec fork spawn fcgiwrap agent
fd_limit_$fd_max exec-fdmax fork - - agent
DATA
for size in "${out_sizes[@]}"; do
  echo "$(human "$size" | tr ' ' _) out-$size pipe fork agent"
done | plot_data "$work/plot-out.dat"
plot_data "$work/plot-in.dat" <<DATA
$(human "$in_size" | tr ' ' _)_of_stdin in pipe parse fork agent
$(human "$put_size" | tr ' ' _)_put put stream - - agent
$(human "$put_size" | tr ' ' _)_put_through_Apache put-apache stream - - agent
DATA
when=$(date '+%Y-%m-%d %H:%M')
gnuplot <<PLOT
set terminal pngcairo size 1400,1000 font ",10"
set output "$out/figures.png"
set multiplot layout 2,2 title "agent.cgi beside its references, $when, $(nproc) cores: medians of $rounds round(s), bars from min to max"
set style data histogram
set style histogram errorbars gap 1 lw 1
set style fill solid 0.7 border -1
set datafile missing "-"
set yrange [0:*]
set grid ytics
set key outside bottom center horizontal
set title "test requests/s"
plot "$work/plot-test.dat" using 2:3:4:xtic(1) title "noop responder", "" using 5:6:7 title "filesystem responder", "" using 8:9:10 title "agent"
set title "exec of a trivial utility, requests/s"
plot "$work/plot-exec.dat" using 2:3:4:xtic(1) title "fork responder", "" using 5:6:7 title "posix_spawn responder", "" using 8:9:10 title "fcgiwrap", "" using 11:12:13 title "agent"
set title "utility output to the client, MiB/s"
plot "$work/plot-out.dat" using 2:3:4:xtic(1) title "raw pipe", "" using 5:6:7 title "fork responder", "" using 8:9:10 title "agent"
set title "input and upload, MiB/s"
plot "$work/plot-in.dat" using 2:3:4:xtic(1) title "raw pipe / streaming responder", "" using 5:6:7 title "json-c parsing", "" using 8:9:10 title "fork responder", "" using 11:12:13 title "agent"
unset multiplot
PLOT
[ -s "$out/figures.png" ] || { echo "gnuplot made no plot" >&2; exit 1; }

{
  echo "Figures of $when on $(uname -sr), $(nproc) cores, $rounds round(s) each."
  echo "MiB/s: MiB moved end to end per second. Peak RSS: the agent's VmHWM, reset before the request."
  echo
  cat "$table"
} >"$out/results.md"
cp "$results" "$out/results.tsv"
cat "$out/results.md"

if [ "$publish" = 1 ]; then
  cp "$out/figures.png" "$top/bench/figures.png"
  awk -v table="$out/results.md" '
    /<!-- results:end -->/ { skip = 0 }
    !skip { print }
    /<!-- results:begin -->/ { while ((getline line < table) > 0) print line; skip = 1 }
  ' "$top/bench/README.md" >"$work/README.md"
  cp "$work/README.md" "$top/bench/README.md"
  echo "published into bench/README.md and bench/figures.png" >&2
fi
