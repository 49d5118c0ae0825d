#!/usr/bin/env bash
# Opening the statistics page, each run in a fresh process: the process's
# first opening (cold in the process: the settings window, its icons and its
# style made for the first time), then the later ones from the main window.
#   bench/usage_statistics_open.sh [path/to/usage_statistics_open_ui_bench] [runs]
# Environment: OPEN_CORES (default 2,3), the cores the benchmark is pinned
# to; OPEN_LOAD=1 runs a busy loop on each of those cores meanwhile (a
# loaded machine); OPEN_PLATFORM=xcb draws under Xvfb with openbox (default
# offscreen).
# Prints, per run and case: the longest interface-thread turn (wall / thread
# ms), the click's turn, the wall time until the page shows its figures and
# until its 90 days show, the interface thread's time over the opening, and
# the page faults it took meanwhile.
# Budget: no turn over 50 ms wall, the interface thread's time over the
# opening ("thread ms") within 50 ms.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
executable="${1:-$root/build/release/bench/usage_statistics_open_ui_bench}"
runs="${2:-3}"
cores="${OPEN_CORES:-2,3}"
platform="${OPEN_PLATFORM:-offscreen}"
case "$runs" in
  '' | *[!0-9]* | 0) echo "Runs must be a whole number above 0, not $runs." >&2; exit 1 ;;
esac
if [ ! -x "$executable" ]; then
  echo "No executable at $executable (build first, or pass its path)." >&2
  exit 1
fi

work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2> /dev/null || true; done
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

if [ "${OPEN_LOAD:-0}" = 1 ]; then
  for core in ${cores//,/ }; do
    taskset -c "$core" sh -c 'while :; do :; done' &
    loops+=("$!")
  done
fi

. "$root/bench/support/benchmark-counter.sh"

echo "load $(cut -d' ' -f1 /proc/loadavg), platform $platform, cores $cores, busy loops ${#loops[@]}"
printf '%-4s %-6s %18s %18s %10s %11s %12s %8s\n' run case "longest turn ms" "click ms" "shown ms" "opening ms" "thread ms" "faults"
for run in $(seq "$runs"); do
  output="$(QT_QPA_PLATFORM="$platform" TMPDIR="$work" taskset -c "$cores" "$executable" \
    --benchmark_filter='OpenFromMainWindow' 2> "$work/stderr")" || {
    cat "$work/stderr" >&2
    exit 1
  }
  for case in Cold Warm; do
    line="$(grep "BM_OpenFromMainWindow_$case" <<< "$output" || true)"
    if [ -z "$line" ] || grep -q ERROR <<< "$line"; then
      echo "$run $case: ${line:-no result}" >&2
      exit 1
    fi
    printf '%-4s %-6s %8.1f / %7.1f %8.1f / %7.1f %10.1f %11.1f %12.1f %8.0f\n' "$run" "$case" \
      "$(counter longest_turn_ms "$line")" "$(counter longest_turn_cpu_ms "$line")" \
      "$(counter click_ms "$line")" "$(counter click_cpu_ms "$line")" \
      "$(counter shown_ms "$line")" "$(counter opening_ms "$line")" "$(counter opening_cpu_ms "$line")" \
      "$(counter opening_faults "$line")"
  done
done
echo "load $(cut -d' ' -f1 /proc/loadavg)"
