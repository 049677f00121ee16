#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The sample agent_put_wrapper.sh on its own: which archives it unpacks,
# which it refuses without extracting anything, and its argument checks.
#
#   put_wrapper_test.sh WRAPPER
set -uo pipefail

wrapper=${1:?usage: put_wrapper_test.sh WRAPPER}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"

work=$(mktemp -d /tmp/kva-wrapper.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src/docs/deep"
echo first >"$src/docs/readme.txt"
echo second >"$src/docs/deep/notes.txt"
ln -s deep/notes.txt "$src/docs/inside-link"
ln "$src/docs/readme.txt" "$src/docs/hard"
echo outside >"$src/outside.txt"
ln -s /etc "$src/abs-link"
ln -s ../../etc "$src/up-link"
ln "$src/outside.txt" "$src/hard-out"
mkfifo "$src/fifo"

# Archives, made with GNU tar's --transform where tar itself would not store
# the dangerous name (flags: r member names, s symlink targets, h hard-link targets).
archives=$work/archives
mkdir -p "$archives"
tar -czf "$archives/good.tgz" -C "$src" docs
tar -cf "$archives/absolute.tar" -C "$src" --absolute-names --transform 's|^|/tmp/kva-wrapper-escape/|r' outside.txt
tar -cf "$archives/dotdot.tar" -C "$src" --absolute-names --transform 's|^|docs/../../|r' outside.txt
tar -cf "$archives/abs-link.tar" -C "$src" abs-link
tar -cf "$archives/up-link.tar" -C "$src" up-link
tar -cf "$archives/hard-out.tar" -C "$src" --absolute-names --transform 's|^outside.txt$|../outside.txt|hRS' outside.txt hard-out
tar -cf "$archives/fifo.tar" -C "$src" fifo
echo "not an archive" >"$archives/junk.tar"

# run_wrapper ARCHIVE TAR_VALUE: a fresh transaction directory holding the
# upload; sets RC, ERROR and CONTENT (the directory's entries besides the upload).
run_wrapper() {
    local transaction=$work/transaction
    rm -rf "$transaction"
    mkdir -p "$transaction"
    cp "$archives/$1" "$transaction/upload"
    ERROR=$(sh "$wrapper" --chdir "$transaction" --path "$transaction/upload" --tar "$2" 2>&1 >/dev/null)
    RC=$?
    CONTENT=$(cd "$transaction" && find . -mindepth 1 ! -name upload | LC_ALL=C sort | tr '\n' ' ')
}

for value in 1 true YES on; do
    run_wrapper good.tgz "$value"
    expect_equal "--tar $value unpacks a compressed archive with inside links" \
        "0 ./docs ./docs/deep ./docs/deep/notes.txt ./docs/hard ./docs/inside-link ./docs/readme.txt " "$RC $CONTENT"
done
expect_equal "an unpacked inside link resolves" second "$(cat "$work/transaction/docs/inside-link")"

for value in 0 false no anything; do
    run_wrapper good.tgz "$value"
    expect_equal "--tar $value leaves the upload as it is" "0 " "$RC $CONTENT"
done

# archive, then the words the refusal must name
refusals=(
    "absolute.tar|/tmp/kva-wrapper-escape/outside.txt|outside the target directory"
    "dotdot.tar|docs/../../outside.txt|outside the target directory"
    "abs-link.tar|symbolic link 'abs-link'|(/etc)"
    "up-link.tar|symbolic link 'up-link'|(../../etc)"
    "hard-out.tar|hard link 'hard-out'|(../outside.txt)"
    "fifo.tar|member 'fifo'|not a regular file"
    "junk.tar|cannot list archive|"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r archive first second <<<"$row"
    run_wrapper "$archive" 1
    expect_equal "$archive is refused and nothing is extracted" "1 " "$RC $CONTENT"
    expect_contains "$archive: the reason names the problem" "$first" "$ERROR"
    expect_contains "$archive: the reason says why" "$second" "$ERROR"
done
expect_true "no refused archive wrote outside the transaction directory" \
    test ! -e /tmp/kva-wrapper-escape -a ! -e "$work/outside.txt"

mkdir -p "$work/other"
echo data >"$work/other/file"
mkdir -p "$work/transaction"
usage_cases=(
    "--path $work/other/file --tar 0|--chdir is missing"
    "--chdir $work/transaction --tar 0|--path is missing"
    "--chdir $work/transaction --path $work/other/file|--tar is missing"
    "--chdir $work/transaction --path $work/other/file --tar 0|is not inside"
    "--chdir $work/transaction --path $work/transaction/missing --tar 0|does not exist"
    "--chdir $work/missing --path $work/missing/file --tar 0|does not exist"
    "--chdir $work/transaction --path $work/other/file --tar 0 --extra|unknown argument '--extra'"
)
for row in "${usage_cases[@]}"; do
    IFS='|' read -r arguments reason <<<"$row"
    # shellcheck disable=SC2086 # the row holds separate arguments
    ERROR=$(sh "$wrapper" $arguments 2>&1 >/dev/null)
    RC=$?
    expect_equal "refuses: $arguments" 1 "$RC"
    expect_contains "explains: $reason" "$reason" "$ERROR"
done

check_summary
