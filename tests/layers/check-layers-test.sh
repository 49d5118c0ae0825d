#!/usr/bin/env bash
# scripts/check-layers against small trees made for each case, then against
# the project's own sources. Each case: a file, the header it includes, and
# whether the check must refuse it.
set -uo pipefail

check="$1"
sources="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-layers.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
run_case() {
  local file="$1" header="$2" expect="$3"
  local tree="$work/tree$RANDOM$RANDOM"
  mkdir -p "$tree/Tavrel" "$tree/TavrelWidgets" "$(dirname "$tree/$file")"
  printf '#pragma once\n#include <QString>\n#include "Tavrel/%s"\n' "$header" >"$tree/$file"
  local out rc
  out="$("$check" "$tree" 2>&1)"
  rc=$?
  if [ "$expect" = refused ]; then
    if [ "$rc" -eq 0 ] || ! grep -qF "$file:3 includes Tavrel/$header" <<<"$out"; then
      echo "FAIL: $file including $header was let through (rc $rc): $out"
      failures=$((failures + 1))
    fi
  elif [ "$rc" -ne 0 ]; then
    echo "FAIL: $file including $header was refused: $out"
    failures=$((failures + 1))
  fi
}

#        file                                  included header                  verdict
run_case Tavrel/platform/Keychain.cpp          library/Library.h                refused
run_case Tavrel/platform/widgets/Tray.cpp      shell/TavrelAppearance.h         refused
run_case Tavrel/platform/Keychain.cpp          app/BundleInfo.h                 refused
run_case Tavrel/library/Library.h              agents/AgentRuntime.h            refused
run_case Tavrel/library/Library.h              store/AssistantStore.h           refused
run_case Tavrel/pane/widgets/Composer.cpp      app/widgets/MainView.h           refused
run_case Tavrel/schedule/ConversationLink.cpp  app/SingleInstance.h             refused
run_case TavrelWidgets/ZefraTimeline.cpp       app/ZefraEntry.h                 refused
run_case Tavrel/platform/Keychain.cpp          platform/Async.h                 allowed
run_case Tavrel/library/Library.h              platform/DataPaths.h             allowed
run_case Tavrel/store/AssistantStore.h         agents/AgentRuntime.h            allowed
run_case Tavrel/pane/widgets/Composer.cpp      host/widgets/MainWindowHost.h    allowed
run_case Tavrel/app/widgets/MainView.cpp       schedule/ConversationLink.h      allowed
run_case Tavrel/app/entry/main.cpp             app/ZefraEntry.h                 allowed

if ! out="$("$check" "$sources" 2>&1)"; then
  echo "FAIL: includes run up a layer in the sources:"
  echo "$out"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
