#!/bin/sh
# Runs the desktop interface test on an X server and a D-Bus session of its
# own, so that it never touches the user's desktop. Where a tool is missing
# the test still runs, and skips saying which.
#   run-with-display.sh <test binary> <probe application>
test_binary=$1
export TAVREL_INTERFACE_PROBE="$2"

skip() {
    TAVREL_INTERFACE_SKIP="$1" QT_QPA_PLATFORM=offscreen exec "$test_binary"
}

command -v xvfb-run >/dev/null 2>&1 || skip "xvfb-run is missing (package xvfb)"
command -v xauth >/dev/null 2>&1 || skip "xauth is missing (package xauth)"
command -v dbus-run-session >/dev/null 2>&1 || skip "dbus-run-session is missing (package dbus)"
atspi_found=
for service in /usr/share/dbus-1/services/org.a11y.Bus.service /usr/local/share/dbus-1/services/org.a11y.Bus.service; do
    [ -f "$service" ] && atspi_found=yes
done
[ -n "$atspi_found" ] || skip "the AT-SPI bus launcher is missing (package at-spi2-core)"

# Never the session we were started from: no Wayland, no user settings.
unset WAYLAND_DISPLAY
export XDG_SESSION_TYPE=x11
export GSETTINGS_BACKEND=memory
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- "$test_binary"
