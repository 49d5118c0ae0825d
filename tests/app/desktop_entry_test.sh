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
tavrel_install_desktop_entry "/opt/Ta vrel/tavrel" 2> "$work/warnings"
if [ -s "$work/warnings" ]; then
  cat "$work/warnings"
  exit 1
fi
entry="$XDG_DATA_HOME/applications/app.zefra.local.desktop"
grep -qxF 'Exec="/opt/Ta vrel/tavrel" %u' "$entry"
for scheme in tavrel zefra; do
  handler="$(xdg-mime query default "x-scheme-handler/$scheme")"
  if [ "$handler" != "app.zefra.local.desktop" ]; then
    echo "x-scheme-handler/$scheme opens '$handler'"
    exit 1
  fi
done
echo "desktop entry registered"
