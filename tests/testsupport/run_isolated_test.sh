#!/bin/sh
# The test launcher's folders: fresh for every run, private, short enough
# for socket paths, removed after a pass, kept and named after a failure; the
# desktop's language French, whatever the caller's.
#   run_isolated_test.sh <run-isolated.sh>
launcher=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# What a test sees of its folders, written where the checks can read it.
probe='
for folder in "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; do
    [ -d "$folder" ] && [ -w "$folder" ] || { echo "missing $folder"; exit 9; }
done
[ "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 ] || { echo "runtime folder not private"; exit 9; }
ls -A "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" > "$1/listing"
printf "%s\n" "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" \
    "$DBUS_SESSION_BUS_ADDRESS" > "$1/seen"
printf "%s\n" "$LANGUAGE" > "$1/language"
echo left > "$HOME/left-behind"
echo left > "$TMPDIR/left-behind"
exit "$2"'

folder_of() {
    sed -n 's/^run-isolated: .* runs in \(.*\)$/\1/p' "$1"
}

# A passing run: every folder under one fresh root, gone afterwards.
LANGUAGE=de:en sh "$launcher" sample sh -c "$probe" probe "$work" 0 2> "$work/pass.err" ||
    fail "a passing run failed: $(cat "$work/pass.err")"
root=$(folder_of "$work/pass.err")
[ -n "$root" ] || fail "the run's folder is not named: $(cat "$work/pass.err")"
[ ${#root} -le 40 ] || fail "folder $root too long for socket paths"
while read -r seen; do
    case $seen in
    "$root"/* | unix:path="$root"/*) ;;
    *) fail "$seen lies outside $root" ;;
    esac
done < "$work/seen"
[ "$(wc -l < "$work/seen")" -eq 7 ] || fail "not every folder was set"
[ -e "$root" ] && fail "$root left after a passing run"
[ "$(cat "$work/language")" = fr ] || fail "the run's language is $(cat "$work/language"), not fr"

# A failing run: its status comes back and its folders stay, named.
sh "$launcher" sample sh -c "$probe" probe "$work" 3 2> "$work/fail.err"
status=$?
[ "$status" -eq 3 ] || fail "status $status instead of 3"
kept=$(folder_of "$work/fail.err")
grep -q "sample failed (3); its folders are kept in $kept\$" "$work/fail.err" || fail "kept folder not named: $(cat "$work/fail.err")"
[ -f "$kept/home/left-behind" ] || fail "a failed run's files were not kept"

# The next run starts fresh all the same.
sh "$launcher" sample sh -c "$probe" probe "$work" 0 2> "$work/next.err" || fail "the next run failed: $(cat "$work/next.err")"
next=$(folder_of "$work/next.err")
[ "$next" != "$kept" ] || fail "the next run reused $kept"
grep -q left-behind "$work/listing" && fail "the next run saw an earlier run's files"
rm -rf "$kept"
echo "fresh folders for each run"
