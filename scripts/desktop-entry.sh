# Sourced by scripts/run (and its test): needs TAVREL_ROOT.

# Registers the built executable with the desktop: the launcher entry, its
# icon, and the "tavrel:" and "zefra:" links of the widgets.
tavrel_install_desktop_entry() {
  local executable="$1"
  local data="${XDG_DATA_HOME:-$HOME/.local/share}"
  local applications="$data/applications"
  local icons="$data/icons/hicolor/scalable/apps"
  mkdir -p "$applications" "$icons"
  # The Exec key quotes the path only where the desktop entry format asks
  # (a reserved character in it): Debian 12's xdg-open cannot run a quoted
  # Exec on desktops it does not know (openbox, LXDE). Quoted, backslash,
  # quote, dollar and backquote are escaped; "%" is doubled either way.
  local quoted="$executable" line
  case "$executable" in
    *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
      quoted="${quoted//\\/\\\\}"
      quoted="${quoted//\"/\\\"}"
      quoted="${quoted//\$/\\\$}"
      quoted="${quoted//\`/\\\`}"
      quoted="\"${quoted//%/%%}\""
      ;;
    *) quoted="${quoted//%/%%}" ;;
  esac
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      Exec=*) printf 'Exec=%s %%u\n' "$quoted" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < "$TAVREL_ROOT/resources/desktop/app.zefra.local.desktop" > "$applications/app.zefra.local.desktop.tmp"
  mv -f "$applications/app.zefra.local.desktop.tmp" "$applications/app.zefra.local.desktop"
  cp -f "$TAVREL_ROOT/resources/icons/BrandIcon.svg" "$icons/app.zefra.local.svg"
  # Both come from scripts/packages.txt; without them the links would not
  # open Tavrel, which is said rather than skipped.
  if command -v update-desktop-database > /dev/null 2>&1; then
    update-desktop-database -q "$applications" || true
  else
    echo "update-desktop-database is missing (desktop-file-utils): the tavrel: and zefra: links are not registered." >&2
  fi
  if command -v xdg-mime > /dev/null 2>&1; then
    xdg-mime default app.zefra.local.desktop x-scheme-handler/tavrel x-scheme-handler/zefra ||
      echo "xdg-mime could not register the tavrel: and zefra: links." >&2
  else
    echo "xdg-mime is missing (xdg-utils): the tavrel: and zefra: links are not registered." >&2
  fi
}
