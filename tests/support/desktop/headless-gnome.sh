#!/bin/sh
# The inside of a headless GNOME 43 Wayland session for tests, run by
# GnomeSession under `setsid dbus-run-session`, so that the session bus is
# its own and the whole session is one process group that the test ends by
# its id. Everything lives under $1; the test's HOME, XDG folders and
# runtime folder are the session's.
#   headless-gnome.sh <session folder> <monitor WIDTHxHEIGHT> <wayland socket name> [<monitor scale>]
# Writes <session folder>/session.env (NAME=value lines) once every part
# answers; a part that does not come up ends the script with the reason in
# <session folder>/failure.
root=$1
monitor=$2
socket=$3
scale=${4:-1}
here=$(cd "$(dirname "$0")" && pwd)
cd "$root" || exit 1

fail() {
    echo "$1" > "$root/failure.tmp" && mv "$root/failure.tmp" "$root/failure"
    exit 1
}

# Waits for a condition, a tenth of a second at a time, at most $1 tenths.
wait_for() {
    tries=$1
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        tries=$((tries - 1))
        sleep 0.1
    done
    return 1
}

owned() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" \
        2>/dev/null | grep -q true
}

export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome DESKTOP_SESSION=gnome
export XDG_DATA_DIRS="${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" XDG_CONFIG_DIRS="${XDG_CONFIG_DIRS:-/etc/xdg}"
# No user settings of the machine, no accessibility switched on by hand: the
# session starts as a new user's does, with its settings kept in its HOME.
unset DISPLAY WAYLAND_DISPLAY SESSION_MANAGER XAUTHORITY GSETTINGS_BACKEND LANGUAGE LC_ALL
# The desktop speaks English, so that a test finds its dialogs by their titles.
export LANG=C.UTF-8

# gnome-shell 43 reads logind on the system bus at start and stops when none
# answers on a systemd host: a system bus of the session's own, with a small
# stand-in for logind on it. The machine's system bus is never used.
cat > system-bus.conf <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$root/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/system-bus"
dbus-daemon --config-file="$root/system-bus.conf" --nofork --nopidfile > system-bus.log 2>&1 &
wait_for 100 test -S "$root/system-bus" || fail "the session's system bus did not start (system-bus.log)"
/usr/bin/python3 "$here/logind-standin.py" > logind.log 2>&1 &
wait_for 100 grep -q "^ready" logind.log || fail "the logind stand-in did not start: $(tail -3 logind.log)"

printf '%s' "tavrel-test-keyring" | gnome-keyring-daemon --unlock --components=secrets > keyring.env 2> keyring.log ||
    fail "gnome-keyring-daemon did not start: $(tail -3 keyring.log)"

pipewire > pipewire.log 2>&1 &
wait_for 100 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "pipewire did not start: $(tail -3 pipewire.log)"
wireplumber > wireplumber.log 2>&1 &

# Without the shell's animations a window takes pointer and keys as soon as
# it is shown: mutter picks the window under the pointer when the pointer
# moves, and a window still growing into place is not there yet.
gsettings set org.gnome.desktop.interface enable-animations false 2> gsettings.log ||
    fail "the desktop settings cannot be written: $(tail -3 gsettings.log)"

# Another scale is the user's stored monitor configuration, which mutter reads
# at start, as after a change in the display settings; the virtual monitor is
# named as mutter names it. A fractional scale needs mutter's logical layout,
# which GNOME 43 offers as an experimental feature.
if [ "$scale" != 1 ]; then
    case $scale in
    *.*)
        gsettings set org.gnome.mutter experimental-features "['scale-monitor-framebuffer']" 2>> gsettings.log ||
            fail "fractional scaling cannot be turned on: $(tail -3 gsettings.log)"
        ;;
    esac
    config=${XDG_CONFIG_HOME:-$HOME/.config}
    mkdir -p "$config" || fail "cannot make $config"
    cat > "$config/monitors.xml" <<XML
<monitors version="2">
  <configuration>
    <logicalmonitor>
      <x>0</x>
      <y>0</y>
      <scale>$scale</scale>
      <primary>yes</primary>
      <monitor>
        <monitorspec>
          <connector>Meta-0</connector>
          <vendor>MetaVendor</vendor>
          <product>MetaVirtualMonitor</product>
          <serial>0x00</serial>
        </monitorspec>
        <mode>
          <width>${monitor%x*}</width>
          <height>${monitor#*x}</height>
          <rate>60.000</rate>
        </mode>
      </monitor>
    </logicalmonitor>
  </configuration>
</monitors>
XML
fi

# mutter starts XWayland itself and names its display in its log.
gnome-shell --headless --wayland --wayland-display "$socket" --virtual-monitor "$monitor" > gnome-shell.log 2>&1 &
shell=$!
shell_started() {
    kill -0 "$shell" 2>/dev/null || fail "gnome-shell ended at start: $(tail -5 gnome-shell.log)"
    test -S "$XDG_RUNTIME_DIR/$socket" && grep -q "Using public X11 display" gnome-shell.log
}
wait_for 1200 shell_started || fail "gnome-shell did not start within 120 s: $(tail -5 gnome-shell.log)"
x11=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' gnome-shell.log | head -n 1)
# The cookie mutter gives XWayland; gnome-session would hand it on to the
# clients it starts.
cookie=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
[ -n "$cookie" ] || fail "mutter wrote no XWayland cookie"
export WAYLAND_DISPLAY="$socket" DISPLAY="$x11" XAUTHORITY="$cookie"
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    XDG_SESSION_DESKTOP XDG_RUNTIME_DIR HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_DATA_DIRS LANG \
    DBUS_SYSTEM_BUS_ADDRESS > /dev/null 2>&1

shell_ready() {
    kill -0 "$shell" 2>/dev/null || fail "gnome-shell ended at start: $(tail -5 gnome-shell.log)"
    owned org.gnome.Shell.Screenshot
}
wait_for 1200 shell_ready || fail "gnome-shell did not become ready within 120 s"
# mutter passes over a stored configuration that does not fit its monitor
# without a word.
if [ "$scale" != 1 ]; then
    case $scale in *.*) shown=$scale ;; *) shown=$scale.0 ;; esac
    gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig \
        -m org.gnome.Mutter.DisplayConfig.GetCurrentState 2>&1 | grep -q "\[(0, 0, $shown," ||
        fail "mutter did not take the scale $scale for a $monitor monitor"
fi
# gnome-shell ends its start by showing the overview, which takes the pointer
# and the keys from every window: once it is shown, it is closed.
overview() {
    gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m org.freedesktop.DBus.Properties.Get \
        org.gnome.Shell OverviewActive 2>/dev/null | grep -q "$1"
}
wait_for 600 overview true || fail "gnome-shell did not show its overview at start"
gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m org.freedesktop.DBus.Properties.Set \
    org.gnome.Shell OverviewActive "<false>" > /dev/null 2>&1
wait_for 600 overview false || fail "gnome-shell kept its overview open"
# Notifications are served by a gjs helper that gnome-session would start.
gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.StartServiceByName \
    org.gnome.Shell.Notifications 0 > /dev/null 2>&1 || fail "no notification service (is gjs installed?)"

/usr/libexec/xdg-desktop-portal-gnome > portal-gnome.log 2>&1 &
wait_for 200 owned org.freedesktop.impl.portal.desktop.gnome || fail "xdg-desktop-portal-gnome did not start"
/usr/libexec/xdg-desktop-portal > portal.log 2>&1 &
wait_for 200 owned org.freedesktop.portal.Desktop || fail "xdg-desktop-portal did not start"

{
    for name in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR XDG_DATA_DIRS \
        XDG_CONFIG_DIRS XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION WAYLAND_DISPLAY \
        DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS; do
        eval "value=\${$name-}"
        [ -n "$value" ] && printf '%s=%s\n' "$name" "$value"
    done
    sed -n 's/^\(GNOME_KEYRING_CONTROL=.*\)$/\1/p' keyring.env
} > session.env.tmp
mv session.env.tmp session.env
wait "$shell"
echo "gnome-shell ended: $(tail -3 gnome-shell.log)" > ended
