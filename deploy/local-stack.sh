# shellcheck shell=bash
# Runs the agent behind its own nginx or Apache httpd on a loopback port, with
# throw-away certificates, everything under one directory. Sourced by
# scripts/demo.sh, scripts/demo-stop.sh and the end-to-end tests; needs bash
# and root.
#
# kva_stack_init DIR PORT sets the paths below; the other functions use them:
#   KVA_STACK_DIR  the directory that holds everything
#   KVA_PKI        certificates and keys (ca, server, client, foreign-ca, foreign-client)
#   KVA_ROOT       the agent root: www (base directory), tmp, logs, internal
#   KVA_RUN        socket, pid files, front-end configuration, logs and temp files
#   KVA_SOCKET     the agent's FastCGI socket
#   KVA_PORT       the loopback port the front end listens on
#   KVA_FRONT_END_KEY  the key the front ends pass and the agent demands (made
#                  by kva_prepare_root, fresh for every stack)

KVA_DEPLOY_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KVA_ISSUER_EMAIL=support@zrb.example
KVA_WAIT_SECONDS=${KVA_WAIT_SECONDS:-20}
KVA_APACHE_MODULES=${KVA_APACHE_MODULES:-/usr/lib/apache2/modules}
# nginx and apache2 live in /usr/sbin, which a non-login shell's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

# kva_front_setting NAME: a value both front ends are filled with, as
# deploy/package.cmake sets it for the package.
kva_front_setting() {
    local value
    value=$(sed -n "s/^set($1 \"\([^\"]*\)\".*/\1/p" "$KVA_DEPLOY_DIR/package.cmake")
    [ -n "$value" ] || { kva_log "no $1 in $KVA_DEPLOY_DIR/package.cmake"; return 1; }
    echo "$value"
}

# The NAME=VALUE words of the front-end settings, for kva_render.
kva_front_settings() {
    local name
    for name in KVA_FRONT_TIMEOUT KVA_FRONT_CONNECT_TIMEOUT KVA_FRONT_CLIENT_TIMEOUT; do
        echo "$name=$(kva_front_setting "$name")" || return 1
    done
}

kva_stack_init() {
    KVA_STACK_DIR=$1
    KVA_PORT=$2
    KVA_PKI=$KVA_STACK_DIR/pki
    KVA_ROOT=$KVA_STACK_DIR/agent
    KVA_RUN=$KVA_STACK_DIR/run
    KVA_SOCKET=$KVA_RUN/agent.sock
    KVA_FRONT_END_KEY=""
}

kva_log() {
    printf '[kva] %s\n' "$*" >&2
}

# kva_listening PORT: whether something accepts connections on the loopback port.
kva_listening() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A loopback TCP port that nothing listens on at the moment.
kva_free_port() {
    local port tries
    for tries in $(seq 1 200); do
        port=$((20000 + RANDOM % 20000))
        if ! kva_listening "$port"; then
            echo "$port"
            return 0
        fi
    done
    kva_log "no free port found after $tries tries"
    return 1
}

# Polls a shell condition for up to KVA_WAIT_SECONDS.
kva_wait_for() {
    local what=$1
    shift
    local deadline=$((SECONDS + KVA_WAIT_SECONDS))
    until "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            kva_log "timed out waiting for $what"
            return 1
        fi
        sleep 0.1
    done
}

# --- certificates ----------------------------------------------------------

# kva_new_ca NAME SUBJECT: a self-signed CA certificate NAME.crt and key NAME.key.
kva_new_ca() {
    local name=$1 subject=$2
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$KVA_PKI/$name.key" -out "$KVA_PKI/$name.crt" -days 30 -subj "$subject" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# kva_new_cert NAME SUBJECT CA USAGE [SAN]: a certificate NAME.crt with key
# NAME.key issued by the CA NAME CA; USAGE is serverAuth or clientAuth.
kva_new_cert() {
    local name=$1 subject=$2 ca=$3 usage=$4 san=${5:-}
    local extensions=$KVA_PKI/$name.ext
    {
        echo "basicConstraints=CA:FALSE"
        echo "keyUsage=critical,digitalSignature,keyEncipherment"
        echo "extendedKeyUsage=$usage"
        [ -z "$san" ] || echo "subjectAltName=$san"
    } >"$extensions"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$KVA_PKI/$name.key" -out "$KVA_PKI/$name.csr" -subj "$subject" 2>/dev/null
    openssl x509 -req -in "$KVA_PKI/$name.csr" -CA "$KVA_PKI/$ca.crt" -CAkey "$KVA_PKI/$ca.key" \
        -CAcreateserial -days 30 -extfile "$extensions" -out "$KVA_PKI/$name.crt" 2>/dev/null
    rm -f "$KVA_PKI/$name.csr" "$extensions"
}

# The panel's CA "ZRB CA" with the server and the client certificate it
# issues, and a foreign CA with a client certificate that nginx must refuse.
# rootchain.pem (what nginx trusts) holds the panel's CA only.
kva_make_pki() {
    rm -rf "$KVA_PKI"
    mkdir -p "$KVA_PKI"
    chmod 0700 "$KVA_PKI"
    kva_new_ca ca "/O=ZRB/CN=ZRB CA/emailAddress=$KVA_ISSUER_EMAIL"
    kva_new_cert server "/CN=localhost" ca serverAuth "DNS:localhost,IP:127.0.0.1"
    kva_new_cert client "/O=ZRB/CN=control panel" ca clientAuth
    kva_new_ca foreign-ca "/O=Elsewhere/CN=Foreign CA/emailAddress=ca@elsewhere.example"
    kva_new_cert foreign-client "/O=Elsewhere/CN=intruder" foreign-ca clientAuth
    cp "$KVA_PKI/ca.crt" "$KVA_PKI/rootchain.pem"
}

# --- agent tree --------------------------------------------------------------

kva_ensure_account() {
    getent passwd kvaadm >/dev/null ||
        useradd --system --no-create-home --home-dir /opt/kva_agent --shell /usr/sbin/nologin kvaadm
}

# The agent root with the owners and modes of the installed package: kvaadm
# works in www, tmp and logs; internal is the operator's, readable by kvaadm.
kva_prepare_root() {
    local group
    group=$(id -gn kvaadm)
    mkdir -p "$KVA_STACK_DIR"
    chmod 0755 "$KVA_STACK_DIR"
    rm -rf "$KVA_ROOT"
    mkdir -p "$KVA_ROOT"/{www,tmp,logs,internal}
    chmod 0755 "$KVA_ROOT"
    chown "kvaadm:$group" "$KVA_ROOT"/{www,tmp,logs}
    chmod 0700 "$KVA_ROOT"/{www,tmp,logs}
    install -o root -g "$group" -m 0750 "$KVA_DEPLOY_DIR/agent_put_wrapper.sh" "$KVA_ROOT/internal/agent_put_wrapper.sh"
    install -o root -g "$group" -m 0640 "$KVA_PKI/rootchain.pem" "$KVA_ROOT/internal/rootchain.pem"
    chown "root:$group" "$KVA_ROOT/internal"
    chmod 0750 "$KVA_ROOT/internal"
    kva_make_front_end_key
}

# A new front-end key in internal/front_end_key (root:kvaadm 0640, as the
# package makes it) and in the files the sites include (root's alone).
kva_make_front_end_key() {
    local group
    group=$(id -gn kvaadm)
    KVA_FRONT_END_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    [ ${#KVA_FRONT_END_KEY} -eq 64 ] || { kva_log "no random front-end key"; return 1; }
    mkdir -p "$KVA_RUN"
    (
        umask 077
        printf '%s' "$KVA_FRONT_END_KEY" >"$KVA_ROOT/internal/front_end_key"
        printf 'fastcgi_param KVA_FRONT_END_KEY "%s";\n' "$KVA_FRONT_END_KEY" >"$KVA_RUN/front-end-key.nginx"
        printf 'SetEnv KVA_FRONT_END_KEY "%s"\n' "$KVA_FRONT_END_KEY" >"$KVA_RUN/front-end-key.apache"
    )
    chown "root:$group" "$KVA_ROOT/internal/front_end_key"
    chmod 0640 "$KVA_ROOT/internal/front_end_key"
}

# kva_access_key_line USER REALM PASSWORD: one line of the access-key file,
# the same as htdigest writes.
kva_access_key_line() {
    local digest
    digest=$(printf '%s:%s:%s' "$1" "$2" "$3" | md5sum | cut -d' ' -f1)
    printf '%s:%s:%s\n' "$1" "$2" "$digest"
}

# kva_add_access_key USER REALM PASSWORD: appends to internal/auth.
kva_add_access_key() {
    local auth=$KVA_ROOT/internal/auth
    kva_access_key_line "$@" >>"$auth"
    chown "root:$(id -gn kvaadm)" "$auth"
    chmod 0640 "$auth"
}

# --- processes ---------------------------------------------------------------

# kva_render TEMPLATE OUTPUT NAME=VALUE...: replaces @NAME@ by VALUE.
kva_render() {
    local template=$1 output=$2 pair script=""
    shift 2
    for pair in "$@"; do
        script+="s|@${pair%%=*}@|${pair#*=}|g;"
    done
    sed "$script" "$template" >"$output"
}

# A pid file's process, when it is still the one that the file was written
# for (its command line mentions MARK).
kva_pid_of() {
    local pidfile=$1 mark=$2 pid
    [ -s "$pidfile" ] || return 1
    pid=$(tr -dc '0-9' <"$pidfile")
    [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$mark" || return 1
    echo "$pid"
}

# kva_stop_pid PIDFILE MARK: TERM, and KILL when it does not go in time.
kva_stop_pid() {
    local pid
    pid=$(kva_pid_of "$1" "$2") || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    if ! kva_wait_for "process $pid to end" kva_gone "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
}

# A process that has ended but is not reaped yet (daemons are children of
# whatever PID 1 is) counts as gone.
kva_gone() {
    local state
    state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ]
}

# kva_start_agent BINARY: the agent in daemon mode with a pid file, its
# socket owned by www-data for nginx.
kva_start_agent() {
    local binary=$1
    mkdir -p "$KVA_RUN"
    chmod 0755 "$KVA_RUN"
    rm -f "$KVA_RUN/agent.pid"
    "$binary" --socket "$KVA_SOCKET" --pidfile "$KVA_RUN/agent.pid" \
        --socket-user www-data --socket-group www-data --socket-mode 660 \
        --basedir "$KVA_ROOT/www" >"$KVA_RUN/agent.out" 2>&1 || {
        kva_log "agent did not start: $(cat "$KVA_RUN/agent.out")"
        return 1
    }
    kva_wait_for "the agent's socket" test -S "$KVA_SOCKET" &&
        kva_wait_for "the agent's pid file" kva_pid_of "$KVA_RUN/agent.pid" "$KVA_SOCKET" >/dev/null
}

# kva_start_nginx [SITE]: nginx with the agent site (by default the one in
# deploy/nginx, filled in for this stack) and nothing else.
kva_start_nginx() {
    local site=${1:-$KVA_RUN/kva-agent.conf} settings
    mkdir -p "$KVA_RUN/nginx-temp"
    if [ -z "${1:-}" ]; then
        settings=$(kva_front_settings) || return 1
        # shellcheck disable=SC2086 # one NAME=VALUE word per line
        kva_render "$KVA_DEPLOY_DIR/nginx/kva-agent.conf.in" "$site" \
            KVA_LISTEN="127.0.0.1:$KVA_PORT" \
            KVA_SERVER_CERT="$KVA_PKI/server.crt" KVA_SERVER_KEY="$KVA_PKI/server.key" \
            KVA_AGENT_ROOT="$KVA_ROOT" KVA_SOCKET="$KVA_SOCKET" KVA_LOG_DIR="$KVA_RUN" \
            KVA_NGINX_FRONT_END_KEY="$KVA_RUN/front-end-key.nginx" $settings
    fi
    kva_render "$KVA_DEPLOY_DIR/nginx/standalone.conf.in" "$KVA_RUN/nginx.conf" \
        KVA_RUN_DIR="$KVA_RUN" KVA_SITE="$site"
    rm -f "$KVA_RUN/nginx.pid"
    nginx -t -q -c "$KVA_RUN/nginx.conf" -e "$KVA_RUN/nginx-error.log" &&
        nginx -c "$KVA_RUN/nginx.conf" -e "$KVA_RUN/nginx-error.log" &&
        kva_wait_for "nginx's pid file" kva_pid_of "$KVA_RUN/nginx.pid" "$KVA_RUN/nginx.conf" >/dev/null &&
        kva_wait_for "nginx on port $KVA_PORT" kva_listening "$KVA_PORT"
}

# kva_start_apache [SITE]: Apache httpd with the agent site (by default the
# one in deploy/apache, filled in for this stack) and nothing else: its own
# server root, modules, pid file and logs, none of /etc/apache2.
kva_start_apache() {
    local site=${1:-$KVA_RUN/kva-agent-apache.conf} settings
    mkdir -p "$KVA_RUN/apache-runtime"
    if [ -z "${1:-}" ]; then
        settings=$(kva_front_settings) || return 1
        # shellcheck disable=SC2086 # one NAME=VALUE word per line
        kva_render "$KVA_DEPLOY_DIR/apache/kva-agent.conf.in" "$site" \
            KVA_APACHE_LISTEN="127.0.0.1:$KVA_PORT" KVA_APACHE_PORT="$KVA_PORT" \
            KVA_SERVER_CERT="$KVA_PKI/server.crt" KVA_SERVER_KEY="$KVA_PKI/server.key" \
            KVA_AGENT_ROOT="$KVA_ROOT" KVA_SOCKET="$KVA_SOCKET" KVA_APACHE_LOG_DIR="$KVA_RUN" \
            KVA_SHARE_DIR="$KVA_RUN/apache-share" KVA_APACHE_FRONT_END_KEY="$KVA_RUN/front-end-key.apache" $settings
    fi
    kva_render "$KVA_DEPLOY_DIR/apache/standalone.conf.in" "$KVA_RUN/apache.conf" \
        KVA_RUN_DIR="$KVA_RUN" KVA_SITE="$site" KVA_APACHE_MODULES="$KVA_APACHE_MODULES"
    rm -f "$KVA_RUN/apache.pid"
    # The texts of the site's refusals, where the workers (www-data) can read
    # them whatever the checkout's modes are.
    rm -rf "$KVA_RUN/apache-share"
    mkdir -p "$KVA_RUN/apache-share"
    cp -r "$KVA_DEPLOY_DIR/apache/errors" "$KVA_RUN/apache-share/errors"
    chmod -R a+rX "$KVA_RUN/apache-share"
    apache2 -t -f "$KVA_RUN/apache.conf" >"$KVA_RUN/apache-check.out" 2>&1 || {
        kva_log "Apache refuses its configuration: $(cat "$KVA_RUN/apache-check.out")"
        return 1
    }
    apache2 -f "$KVA_RUN/apache.conf" -k start &&
        kva_wait_for "Apache's pid file" kva_pid_of "$KVA_RUN/apache.pid" "$KVA_RUN/apache.conf" >/dev/null &&
        kva_wait_for "Apache on port $KVA_PORT" kva_listening "$KVA_PORT"
}

# Stops what kva_start_agent, kva_start_nginx and kva_start_apache started;
# harmless when nothing runs.
kva_stop_stack() {
    [ -n "${KVA_RUN:-}" ] || return 0
    kva_stop_pid "$KVA_RUN/nginx.pid" "$KVA_RUN/nginx.conf"
    kva_stop_pid "$KVA_RUN/apache.pid" "$KVA_RUN/apache.conf"
    kva_stop_pid "$KVA_RUN/agent.pid" "$KVA_SOCKET"
    # A killed agent leaves its socket and pid file behind.
    rm -f "$KVA_SOCKET" "$KVA_RUN/agent.pid" "$KVA_RUN/nginx.pid" "$KVA_RUN/apache.pid"
}

# kva_curl CLIENT [CURL OPTIONS...] PATH_AND_QUERY: a request to the stack,
# CLIENT naming the client certificate in KVA_PKI ("" for none).
kva_curl() {
    local client=$1
    shift
    local target=${*: -1}
    local options=("${@:1:$#-1}")
    local identity=()
    [ -z "$client" ] || identity=(--cert "$KVA_PKI/$client.crt" --key "$KVA_PKI/$client.key")
    curl --silent --show-error --cacert "$KVA_PKI/ca.crt" "${identity[@]}" "${options[@]}" \
        "https://localhost:$KVA_PORT$target"
}
