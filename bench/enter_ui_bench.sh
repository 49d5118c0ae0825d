#!/usr/bin/env bash
# Pressing Enter in the main window (bench/enter_ui_bench.cpp), each case in
# a fresh process so that its first send is cold.
#   bench/enter_ui_bench.sh [path/to/enter_ui_bench] [cases regex]
# Environment: ENTER_PLATFORM=xcb draws under Xvfb with openbox (default
# offscreen).
# Prints per case the interface thread's processor time of the key's own
# turn, up to the chat request, and its longest turn in that span (ms), and
# the wall time to the request, cold then warm (median; longest turn: max);
# before them, on the line "open", the processor time of opening the
# conversation and its longest turn.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
executable="${1:-$root/build/release/bench/enter_ui_bench}"
cases="${2:-.}"
platform="${ENTER_PLATFORM:-offscreen}"
if [ ! -x "$executable" ]; then
  echo "No executable at $executable (build first, or pass its path)." >&2
  exit 1
fi

work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2> /dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$platform" = xcb ]; then
  for tool in Xvfb openbox; do
    command -v "$tool" > /dev/null || { echo "Missing: $tool" >&2; exit 1; }
  done
  . "$root/bench/support/private-display.sh"
  start_private_display
  HOME="$work" openbox --sm-disable > /dev/null 2>&1 &
  wm_pid=$!
fi

. "$root/bench/support/benchmark-counter.sh"

echo "load $(cut -d' ' -f1 /proc/loadavg), platform $platform"
printf '%-42s %-5s %8s %12s %12s %12s\n' case send "key cpu" "request cpu" "longest cpu" "request ms"
mapfile -t names < <(QT_QPA_PLATFORM=offscreen "$executable" --benchmark_list_tests | grep -E -- "$cases")
for name in "${names[@]}"; do
  output="$(QT_QPA_PLATFORM="$platform" TMPDIR="$work" "$executable" \
    --benchmark_filter="^${name}\$" 2> "$work/stderr")" || {
    cat "$work/stderr" >&2
    exit 1
  }
  line="$(grep "^BM_" <<< "$output" || true)"
  if [ -z "$line" ] || grep -q ERROR <<< "$line"; then
    echo "$name: ${line:-no result}" >&2
    exit 1
  fi
  short="${name#BM_EnterInTheMainWindow/}"
  short="${short%%/iterations*}"
  printf '%-42s %-5s %8s %12.2f %12.2f %12s\n' "$short" open - \
    "$(counter open_cpu_ms "$line")" "$(counter open_longest_turn_cpu_ms "$line")" -
  for send in cold warm; do
    printf '%-42s %-5s %8.2f %12.2f %12.2f %12.2f\n' "$short" "$send" \
      "$(counter ${send}_key_cpu_ms "$line")" "$(counter ${send}_to_request_cpu_ms "$line")" \
      "$(counter ${send}_longest_turn_cpu_ms "$line")" "$(counter ${send}_to_request_ms "$line")"
  done
done
echo "load $(cut -d' ' -f1 /proc/loadavg)"
