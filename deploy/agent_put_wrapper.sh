#!/bin/sh
# Runs after the agent has stored an uploaded file in a transaction directory.
#
#   agent_put_wrapper.sh --chdir DIR --path FILE --tar VALUE
#
# With a true --tar value (1, true, yes, on; any case) FILE is an archive
# (tar, optionally gzip/bzip2/xz compressed) that is unpacked into DIR;
# otherwise the file is left as it is. The archive is checked before anything
# is extracted: absolute member names, ".." elements, links that could reach
# outside DIR and special files refuse the whole archive.
#
# Exit status 0 on success; otherwise non-zero with the reason on standard
# error, which the agent hands back to the client.

set -u
LC_ALL=C
export LC_ALL

fail() {
    printf '%s\n' "$*" >&2
    exit 1
}

usage_error() {
    fail "usage: agent_put_wrapper.sh --chdir DIR --path FILE --tar VALUE ($*)"
}

is_true() {
    case $(printf '%s' "$1" | tr '[:upper:]' '[:lower:]') in
        1 | true | yes | on) return 0 ;;
        *) return 1 ;;
    esac
}

# True when a path (an archive member name or a link target) is relative and
# has no ".." element, so that it cannot climb out of the directory it is
# resolved in.
is_contained() {
    case $1 in
        /*) return 1 ;;
    esac
    old_ifs=$IFS
    IFS=/
    set -f
    # shellcheck disable=SC2086 # splitting at slashes is the point
    set -- $1
    set +f
    IFS=$old_ifs
    for element in "$@"; do
        [ "$element" = ".." ] && return 1
    done
    return 0
}

# Checks every member of the archive; prints the reason and fails on the first
# one that could write outside the target directory.
check_archive() {
    archive=$1
    listing=$(mktemp -d) || fail "cannot create a temporary directory"
    trap 'rm -rf "$listing"' EXIT
    # Both listings quote control characters (tabs and line feeds included),
    # so every member is one line and a tab can join the two listings.
    tar --absolute-names -tf "$archive" >"$listing/names" 2>"$listing/error" ||
        fail "cannot list archive '$archive': $(cat "$listing/error")"
    tar --absolute-names -tvf "$archive" >"$listing/details" 2>"$listing/error" ||
        fail "cannot list archive '$archive': $(cat "$listing/error")"
    [ "$(wc -l <"$listing/names")" -eq "$(wc -l <"$listing/details")" ] ||
        fail "cannot read the member list of archive '$archive'"

    # The plain listing gives each name exactly, the verbose one its type and
    # link target.
    tab=$(printf '\t')
    paste "$listing/names" "$listing/details" | while IFS=$tab read -r name line; do
        is_contained "$name" || fail "refusing archive: member '$name' would be placed outside the target directory"
        case $line in
            -* | d*) ;;
            l*)
                target=${line#* "$name" -> }
                [ "$target" != "$line" ] || fail "refusing archive: cannot read the target of symbolic link '$name'"
                is_contained "$target" || fail "refusing archive: symbolic link '$name' points outside the target directory ($target)"
                ;;
            h*)
                target=${line#* "$name" link to }
                [ "$target" != "$line" ] || fail "refusing archive: cannot read the target of hard link '$name'"
                is_contained "$target" || fail "refusing archive: hard link '$name' points outside the target directory ($target)"
                ;;
            *) fail "refusing archive: member '$name' is not a regular file, directory or link" ;;
        esac
    done || exit 1
}

directory=""
path=""
tar_value=""
have_tar=false
while [ $# -gt 0 ]; do
    case $1 in
        --chdir | --path | --tar)
            [ $# -ge 2 ] || usage_error "$1 needs a value"
            case $1 in
                --chdir) directory=$2 ;;
                --path) path=$2 ;;
                --tar) tar_value=$2; have_tar=true ;;
            esac
            shift 2
            ;;
        *) usage_error "unknown argument '$1'" ;;
    esac
done
[ -n "$directory" ] || usage_error "--chdir is missing"
[ -n "$path" ] || usage_error "--path is missing"
$have_tar || usage_error "--tar is missing"

[ -d "$directory" ] || fail "transaction directory '$directory' does not exist"
[ -f "$path" ] || fail "uploaded file '$path' does not exist"
case $path in
    "$directory"/*) ;;
    *) fail "uploaded file '$path' is not inside '$directory'" ;;
esac

is_true "$tar_value" || exit 0

check_archive "$path"
output=$(tar -xf "$path" -C "$directory" --no-same-owner --no-same-permissions --no-overwrite-dir 2>&1) ||
    fail "cannot unpack archive '$path': $output"
exit 0
