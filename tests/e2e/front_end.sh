# shellcheck shell=bash
# The agent behind a real front end (nginx or Apache httpd) with TLS client
# certificates, driven by curl: what both front ends must do alike. Sourced
# by nginx_agent_test.sh and apache_agent_test.sh after local-stack.sh and
# check.sh; each adds the refusals that the front end answers itself.
#
#   front_setup FRONT AGENT_BINARY   starts the agent and FRONT (nginx|apache)
#   front_cases                      the cases through the running front end

front_name=""
utility_prefix=/opt/kva/admin/bin/kva-e2e-$$
work=""

front_cleanup() {
    kva_stop_stack
    rm -f "$utility_prefix"-*
    [ -z "$work" ] || rm -rf "$work"
}

fail_setup() {
    echo "setup failed: $*"
    for log in "$KVA_RUN"/agent.out "$KVA_RUN"/nginx-error.log "$KVA_RUN"/apache-error.log \
        "$KVA_RUN"/kva-agent.error.log "$KVA_ROOT"/logs/agent.log; do
        [ -f "$log" ] && { echo "--- $log"; tail -20 "$log"; }
    done
    exit 1
}

agent_log() {
    cat "$KVA_ROOT/logs/agent.log" 2>/dev/null
}

front_setup() {
    front_name=$1
    local agent=$2
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: needs root (the agent starts as root and switches to kvaadm)"
        exit 77
    fi
    work=$(mktemp -d /tmp/kva-e2e.XXXXXX)
    trap front_cleanup EXIT
    chmod 0755 "$work"
    local port
    port=$(kva_free_port) || fail_setup "no free port"
    kva_stack_init "$work" "$port"
    kva_ensure_account
    kva_make_pki || fail_setup "certificates"
    # A second CA that the front end trusts too, with the panel CA's common
    # name but another e-mail address: only the agent's own issuer check can
    # refuse it.
    kva_new_ca lookalike-ca "/O=ZRB/CN=ZRB CA/emailAddress=billing@zrb.example" || fail_setup "lookalike CA"
    kva_new_cert lookalike-client "/CN=lookalike" lookalike-ca clientAuth || fail_setup "lookalike client"
    cat "$KVA_PKI/ca.crt" "$KVA_PKI/lookalike-ca.crt" >"$KVA_PKI/rootchain.pem"
    kva_prepare_root || fail_setup "agent root"
    kva_add_access_key operator agent other-password
    kva_add_access_key panel agent 's3cret:with colon'
    credentials='panel:s3cret:with colon'

    mkdir -p /opt/kva/admin/bin
    cat >"$utility_prefix-echo" <<'UTILITY'
#!/bin/sh
for argument in "$@"; do echo "argument=$argument"; done
echo "GREETING=${GREETING:-unset}"
echo "input=$(cat)"
UTILITY
    cat >"$utility_prefix-fail" <<'UTILITY'
#!/bin/sh
echo partial
echo broken >&2
exit 3
UTILITY
    cat >"$utility_prefix-md5" <<'UTILITY'
#!/bin/sh
md5sum <"$1" | cut -d' ' -f1
UTILITY
    # Slashes become colons so that the listing reads the same in JSON.
    cat >"$utility_prefix-list" <<'UTILITY'
#!/bin/sh
find . -type f -o -type l | LC_ALL=C sort | tr / :
UTILITY
    chmod 0755 "$utility_prefix"-*
    utility=$(basename "$utility_prefix")

    kva_start_agent "$agent" || fail_setup "agent start"
    case $front_name in
        nginx) kva_start_nginx || fail_setup "nginx start" ;;
        apache) kva_start_apache || fail_setup "Apache start" ;;
        *) fail_setup "unknown front end $front_name" ;;
    esac
}

front_cases() {
    local front=$front_name method archive site
    case $front in
        nginx) site=$KVA_RUN/kva-agent.conf ;;
        apache) site=$KVA_RUN/kva-agent-apache.conf ;;
    esac
    expect_lacks "$front: every setting of the site template is filled in" "@KVA_" "$(grep -v '^ *#' "$site")"

    # --- who gets through ---------------------------------------------------

    # The front end trusts the lookalike CA, so the agent's issuer check
    # decides; its refusal comes before any header and arrives as a 403.
    http lookalike-client --user "$credentials" -X POST "/?transactionId=lookalike&action=test"
    expect_equal "$front: a certificate of another CA in the root chain is refused by the agent with 403" 403 "$STATUS"
    expect_equal "$front: the 403 names the refusal" \
        "[AGENT][SYSTEM ERROR]: Untrusted client connection" "$BODY"
    expect_contains "$front: the agent logs the issuer with the wrong e-mail address as untrusted" \
        "[AGENT][][ERROR]: Untrusted client connection" "$(agent_log)"
    expect_lacks "$front: the refused client got no further than the certificate check" \
        "Checking access key" "$(agent_log)"

    http client -X POST "/?transactionId=nokey&action=test"
    expect_equal "$front: a trusted client without credentials gets 401" 401 "$STATUS"
    expect_contains "$front: the 401 asks for Basic credentials" 'WWW-Authenticate: Basic realm="agent"' "$HEADERS"

    http client --user 'panel:wrong' -X POST "/?transactionId=badkey&action=test"
    expect_equal "$front: a wrong password gets 401" 401 "$STATUS"
    http client --user "operator:s3cret:with colon" -X POST "/?transactionId=otheruser&action=test"
    expect_equal "$front: another user's password gets 401" 401 "$STATUS"
    expect_equal "$front: a 401 answer has no body" "" "$BODY"

    http client --user "$credentials" -H 'Accept-Encoding: gzip' -X POST "/?transactionId=t-test&action=test"
    expect_equal "$front: a test request with certificate and credentials succeeds" "200 OK" "$STATUS $BODY"
    expect_contains "$front: the agent trusts the certificate the front end passed on" \
        "Trusted client connection" "$(agent_log)"
    expect_contains "$front: the agent logs the successful authentication" \
        "Authentication successs for user panel" "$(agent_log)"
    expect_lacks "$front: the answer is not compressed for a client that would take it" "Content-Encoding" "$HEADERS"

    for method in GET DELETE OPTIONS PATCH; do
        http client --user "$credentials" -X "$method" "/?transactionId=probe-$method&action=test"
        expect_equal "$front refuses $method with 405" 405 "$STATUS"
        expect_equal "$front: the 405 for $method names the methods served" "Allow: POST, PUT" \
            "$(grep -i '^Allow:' <<<"$HEADERS")"
    done
    expect_lacks "$front: refused methods never reach the agent" "probe-" "$(agent_log)"

    # --- exec -------------------------------------------------------------------

    http client --user "$credentials" -X POST --data-binary @- "/?transactionId=t-exec&action=exec" <<REQUEST
[{"method":"exec","params":{"cmd":"$utility-echo","args":["one","two words"],"env":{"GREETING":"hi"},"input":"from stdin","id":"7"}}]
REQUEST
    expect_equal "$front: an exec request answers 200" 200 "$STATUS"
    expect_contains "$front: exec passes arguments, environment and input" \
        '"output": "argument=one\nargument=two words\nGREETING=hi\ninput=from stdin\n", "error": "", "code": 0, "id": "7"' "$BODY"

    http client --user "$credentials" -X POST --data-binary @- "/?transactionId=t-exec&action=exec" <<REQUEST
[{"method":"exec","params":{"cmd":"$utility-fail","id":"first"}},{"method":"exec","params":{"cmd":"$utility-echo","id":"second"}}]
REQUEST
    expect_contains "$front: a failing command reports its code and error output" \
        '"output": "partial\n", "error": "broken\n", "code": 3, "id": "first"' "$BODY"
    expect_lacks "$front: commands after a failing one do not run" '"second"' "$BODY"

    # --- put ----------------------------------------------------------------------

    head -c $((6 * 1024 * 1024 + 17)) /dev/urandom >"$work/big.bin"
    local big_md5
    big_md5=$(md5sum <"$work/big.bin" | cut -d' ' -f1)
    http client --user "$credentials" -X PUT --data-binary "@$work/big.bin" \
        "/?transactionId=t-big&action=put&file=big.bin&tar=0"
    expect_equal "$front: a put of 6 MB is stored" "200 OK" "$STATUS $BODY"
    http client --user "$credentials" -X POST \
        --data-binary "[{\"method\":\"exec\",\"params\":{\"cmd\":\"$utility-md5\",\"args\":[\"big.bin\"]}}]" \
        "/?transactionId=t-big&action=exec"
    expect_contains "$front: the stored upload is byte for byte the sent file" "\"output\": \"$big_md5\\n\"" "$BODY"

    mkdir -p "$work/upload/docs/deep"
    echo "first" >"$work/upload/docs/readme.txt"
    echo "second" >"$work/upload/docs/deep/notes.txt"
    ln -s readme.txt "$work/upload/docs/link"
    tar -czf "$work/upload.tar.gz" -C "$work/upload" docs
    http client --user "$credentials" -X PUT --data-binary "@$work/upload.tar.gz" \
        "/?transactionId=t-archive&action=put&file=upload.tar.gz&tar=1"
    expect_equal "$front: a put of an archive is unpacked" "200 OK" "$STATUS $BODY"
    http client --user "$credentials" -X POST --data-binary "[{\"method\":\"exec\",\"params\":{\"cmd\":\"$utility-list\"}}]" \
        "/?transactionId=t-archive&action=exec"
    expect_contains "$front: the archive's members are in the transaction directory" \
        '"output": ".:docs:deep:notes.txt\n.:docs:link\n.:docs:readme.txt\n.:upload.tar.gz\n"' "$BODY"

    # Archives that would write outside the transaction directory.
    mkdir -p "$work/evil"
    echo "escaped" >"$work/evil/escaped.txt"
    tar -cf "$work/dotdot.tar" -C "$work/evil" --absolute-names --transform 's|^|../|' escaped.txt
    ln -s /etc "$work/evil/etc-link"
    tar -cf "$work/symlink.tar" -C "$work/evil" etc-link
    for archive in dotdot symlink; do
        http client --user "$credentials" -X PUT --data-binary "@$work/$archive.tar" \
            "/?transactionId=t-evil-$archive&action=put&file=evil.tar&tar=1"
        expect_contains "$front: the wrapper refuses the $archive archive" \
            "Unable to save file: utility 'agent_put_wrapper.sh' is failed. The reason: 'refusing archive" "$BODY"
    done
    expect_true "$front: nothing of the refused archives was unpacked" \
        test ! -e "$KVA_ROOT/tmp/escaped.txt" -a ! -e "$KVA_ROOT/tmp/t-evil-symlink/etc-link"

    # --- the front-end key ------------------------------------------------------

    # Every request above passed the agent's key check: the site sends the key.
    expect_contains "$front: the agent demands a front-end key" "$KVA_FRONT_END_KEY" \
        "$(cat "$KVA_ROOT/internal/front_end_key")"
    local header forged_headers=()
    for header in "Kva-Front-End-Key" "KVA_FRONT_END_KEY" "Kva_Front_End_Key"; do
        forged_headers+=(-H "$header: forged")
    done
    http client --user "$credentials" "${forged_headers[@]}" -X POST "/?transactionId=forged-header&action=test"
    expect_equal "$front: a client's key header does not replace the site's key" "200 OK" "$STATUS $BODY"

    # A key the site does not know, sent by the client as a header: only the
    # site's own parameter counts, so the agent refuses.
    local site_key=$KVA_FRONT_END_KEY unknown_key
    unknown_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    printf '%s' "$unknown_key" >"$KVA_ROOT/internal/front_end_key"
    forged_headers=()
    for header in "Kva-Front-End-Key" "KVA_FRONT_END_KEY" "Kva_Front_End_Key"; do
        forged_headers+=(-H "$header: $unknown_key")
    done
    http client --user "$credentials" "${forged_headers[@]}" -X POST "/?transactionId=header-key&action=test"
    printf '%s' "$site_key" >"$KVA_ROOT/internal/front_end_key"
    expect_equal "$front: a key sent as a request header cannot get a request in" \
        "403 [AGENT][SYSTEM ERROR]: Untrusted front end" "$STATUS $BODY"
    expect_contains "$front: the agent logs why it refused the front end" \
        "Untrusted front end: the request's KVA_FRONT_END_KEY does not match the key file" "$(agent_log)"
    expect_lacks "$front: the refused request started no transaction" "header-key" "$(agent_log)"
    expect_lacks "$front: the site's key never reaches the agent's log" "${site_key:0:16}" "$(agent_log)"
    expect_lacks "$front: the forged key never reaches the agent's log" "${unknown_key:0:16}" "$(agent_log)"

    http client --user "$credentials" -X POST "/?transactionId=key-back&action=test"
    expect_equal "$front: the site's key gets in again once the agent holds it" "200 OK" "$STATUS $BODY"
}
