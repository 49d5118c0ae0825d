#!/usr/bin/env bash
# scripts/run's desktop registration on a bare home: the launcher entry is
# written and the tavrel: and zefra: links open it.
set -euo pipefail
TAVREL_ROOT="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# shellcheck source=../../scripts/desktop-entry.sh
source "$TAVREL_ROOT/scripts/desktop-entry.sh"
entry="$XDG_DATA_HOME/applications/app.zefra.local.desktop"
# The path is quoted only where the format asks: a quoted Exec is what
# Debian 12's xdg-open fails on under desktops it does not know.
while IFS='|' read -r executable expected; do
  tavrel_install_desktop_entry "$executable" 2> "$work/warnings"
  if [ -s "$work/warnings" ]; then
    cat "$work/warnings"
    exit 1
  fi
  if ! grep -qxF "$expected" "$entry"; then
    echo "for $executable: $(grep '^Exec=' "$entry") instead of $expected"
    exit 1
  fi
done << 'CASES'
/home/ana/tavrel/build/tavrel|Exec=/home/ana/tavrel/build/tavrel %u
/opt/100%/tavrel|Exec=/opt/100%%/tavrel %u
/opt/Ta vrel/tavrel|Exec="/opt/Ta vrel/tavrel" %u
/opt/a$b"c/tavrel|Exec="/opt/a\$b\"c/tavrel" %u
CASES
for scheme in tavrel zefra; do
  handler="$(xdg-mime query default "x-scheme-handler/$scheme")"
  if [ "$handler" != "app.zefra.local.desktop" ]; then
    echo "x-scheme-handler/$scheme opens '$handler'"
    exit 1
  fi
done
echo "desktop entry registered"
