#!/bin/sh
# Runs one test in home, XDG, runtime and temporary folders made for this run
# alone, so that no run sees what an earlier one, or another test beside it,
# left behind. The folders go once the test passes; a failed run keeps them
# and says where, and the next run starts fresh all the same.
#   run-isolated.sh <test name> <program> [arguments...]
# The folder sits right under /tmp: socket paths must stay under 108 bytes.
name=$1
shift

root=$(mktemp -d /tmp/tavrel-run.XXXXXXXX) || {
    echo "run-isolated: cannot make a folder for $name under /tmp" >&2
    exit 1
}
mkdir -p "$root/home/.config" "$root/home/.local/share" "$root/home/.cache" "$root/tmp" "$root/run" || exit 1
chmod 700 "$root" "$root/run" "$root/home"

HOME=$root/home
XDG_CONFIG_HOME=$root/home/.config
XDG_DATA_HOME=$root/home/.local/share
XDG_CACHE_HOME=$root/home/.cache
XDG_RUNTIME_DIR=$root/run
TMPDIR=$root/tmp
# Buses that do not exist: a test that needs D-Bus starts its own.
DBUS_SESSION_BUS_ADDRESS=unix:path=$root/run/no-session-bus
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$root/run/no-system-bus
# The desktop speaks French, the interface's own language, whoever starts the
# run: the texts the tests compare are French.
LANGUAGE=fr
export HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR TMPDIR \
    DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS LANGUAGE
# Named first, so that a run stopped from outside (a time-out) is named too.
echo "run-isolated: $name runs in $root" >&2

"$@"
status=$?
# A test that crashed skipped its own clean-up: whatever it started still runs
# with this run's folders in its environment and would hold ctest's output
# pipe open for good.
leftover=$(grep -lsF "$root" /proc/[0-9]*/environ | sed 's|^/proc/\([0-9]*\)/environ$|\1|')
for pid in $leftover; do
    if [ "$pid" != "$$" ] && kill -KILL "$pid" 2>/dev/null; then
        echo "run-isolated: $name left process $pid running; ended" >&2
    fi
done
if [ "$status" -eq 0 ]; then
    rm -rf "$root"
else
    echo "run-isolated: $name failed ($status); its folders are kept in $root" >&2
fi
exit "$status"
