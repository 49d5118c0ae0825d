#!/usr/bin/env bash
# Start-up and quit benchmark: whole processes under Xvfb, in one run so that
# the machine's load falls on every case alike. Cases, interleaved run by
# run: a bare Qt window (bench/bare_window, the yardstick), Tavrel with an
# empty library, with 1,000 and with 10,000 conversations of 20 messages.
# For each start: wall and CPU time from launch to the main window found
# mapped by polling, resident memory and CPU spent in the 3 s after it, then
# the quit (SIGTERM, nothing changed) until the process is gone; and wall and
# CPU time at the map itself, as the X server reports it (bench/map_wait):
# the poll comes later and counts the first paint and what follows it. The
# medians are of every run.
# A session bus of its own stands for the desktop's (without one, the first
# D-Bus call of each process would start one through X11 autolaunch).
#   bench/startup.sh [path/to/tavrel] [runs] [path/to/bare_window] [path/to/map_wait]
# COLD=1 empties the system's file cache before every start (root only:
# `sync; echo 3 > /proc/sys/vm/drop_caches`); otherwise every run but the
# first finds the files cached (warm).
# Targets: empty at most 2x the bare window in wall and CPU time; 1,000
# conversations at most 1.1x empty and +15 MB; 10,000 at most 1.5x empty and
# +150 MB; a quit with nothing changed ends at once.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/support/private-display.sh"
. "$root/bench/support/seed-library.sh"
executable="${1:-$root/build/release/tavrel}"
runs="${2:-7}"
bare="${3:-$(dirname "$executable")/bench/bare_window}"
map_wait="${4:-$(dirname "$bare")/map_wait}"
cases="${CASES:-bare empty c1000 c10000}"
# COMPARE=path/to/another/tavrel: each Tavrel case also runs with that build
# ("<case>@before"), beside the same case of this one: first in every other
# run, since a start meets the memory the start before it left (a 10,000
# start right after another finds its pages at hand).
base_cases="$cases"
if [ -n "${COMPARE:-}" ]; then
  [ -x "$COMPARE" ] || { echo "No executable at $COMPARE" >&2; exit 1; }
  expanded=""
  for case in $cases; do
    expanded+="$case "
    [ "$case" != bare ] && expanded+="$case@before "
  done
  cases="$expanded"
fi
for program in "$executable" "$bare" "$map_wait"; do
  if [ ! -x "$program" ]; then
    echo "No executable at $program (build first with -DTAVREL_BUILD_BENCH=ON, or pass its path)." >&2
    exit 1
  fi
done
for tool in Xvfb xwininfo python3 dbus-daemon; do
  command -v "$tool" > /dev/null || { echo "Missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
bus_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null && wait "$app_pid" 2> /dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2> /dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_private_display
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS
cold="${COLD:-0}"
if [ "$cold" = 1 ] && ! { sync && echo 3 > /proc/sys/vm/drop_caches; } 2> /dev/null; then
  echo "COLD=1 needs to write /proc/sys/vm/drop_caches (root): runs are warm." >&2
  cold=0
fi

now_ms() { date +%s%3N; }
ticks_per_s=$(getconf CLK_TCK)
# User and system CPU of a process, in ms.
cpu_ms() {
  awk -v hz="$ticks_per_s" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$1/stat" 2> /dev/null || echo 0
}

# One start: prints "<ms to window> <CPU ms to window> <resident kB 3 s later>
# <CPU ms in those 3 s> <ms to quit> <ms to the library in memory>
# <anonymous resident kB 3 s later> <ms to the map> <CPU ms to the map>
# <peak resident kB by then>".
# Anonymous memory is the heap's share, without the mapped libraries and
# files that other processes share. The library is since the process
# started, from its start-up trace: the step "library in" of a window shown
# before the library, else "store".
start_once() {
  local home="$1" program="$2" title="$3"
  local start shown="" cpu_shown=0 id="" ready="" map_line=""
  if [ "$cold" = 1 ]; then
    sync
    echo 3 > /proc/sys/vm/drop_caches
  fi
  # Listening before the launch, so that no map goes unseen.
  coproc MAP { "$map_wait" "$title" 60; }
  local map_pid=$MAP_PID map_out
  exec {map_out}<&"${MAP[0]}"
  read -r ready <&"$map_out" || true
  if [ "$ready" != ready ]; then
    echo "map_wait could not listen to the display" >&2
    exit 1
  fi
  start=$(now_ms)
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" HOME="$home" TAVREL_LOCAL_MODEL_BASE_URL="http://127.0.0.1:9" \
    TAVREL_STARTUP_TRACE=1 "$program" > /dev/null 2> "$home/trace" &
  app_pid=$!
  local app_pid_started=$app_pid
  for _ in $(seq 20000); do
    # The main window is mapped once xwininfo lists it as viewable (other
    # windows of the same title may exist unmapped).
    for id in $(xwininfo -root -tree 2> /dev/null | grep "\"$title\": (" | awk '{print $1}'); do
      if xwininfo -id "$id" 2> /dev/null | grep -q "IsViewable"; then
        shown=$(now_ms)
        cpu_shown=$(cpu_ms "$app_pid")
        break
      fi
    done
    [ -n "$shown" ] && break
    kill -0 "$app_pid" 2> /dev/null || break
  done
  local map_at=0 map_of=0 map_cpu=0 map_ticks=0
  if [ -n "$shown" ]; then
    read -r -t 10 map_at map_of map_cpu map_ticks <&"$map_out" || true
  fi
  exec {map_out}<&-
  kill "$map_pid" 2> /dev/null || true
  wait "$map_pid" 2> /dev/null || true
  local resident=0 anonymous=0 cpu_after=0 peak=0
  if [ -n "$shown" ]; then
    sleep 3
    resident=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status" 2> /dev/null || echo 0)
    anonymous=$(awk '/^RssAnon:/ {print $2}' "/proc/$app_pid/status" 2> /dev/null || echo 0)
    peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status" 2> /dev/null || echo 0)
    cpu_after=$(($(cpu_ms "$app_pid") - cpu_shown))
  fi
  local quit_start quit_ms
  quit_start=$(now_ms)
  kill -TERM "$app_pid" 2> /dev/null || true
  wait "$app_pid" 2> /dev/null || true
  quit_ms=$(($(now_ms) - quit_start))
  app_pid=""
  if [ -z "$shown" ]; then
    echo "the main window never showed" >&2
    exit 1
  fi
  if [ "$map_of" != "$app_pid_started" ]; then
    echo "the map of the main window went unseen" >&2
    exit 1
  fi
  local library
  library=$(awk '/ library in / {v = $2} / store / && !s {s = $2} END {printf "%d", (v != "" ? v : s)}' "$home/trace")
  echo "$((shown - start)) $cpu_shown $resident $cpu_after $quit_ms $library $anonymous $((map_at - start)) $map_cpu $peak"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }

# Made once, before any start: the generator's own memory, freed just before
# a launch, made that launch pay for pages the system had to find again.
for case in $cases; do
  case "$case" in
    c1000) seed_library "$work/seed/c1000/library.json" 1000 ;;
    c10000) seed_library "$work/seed/c10000/library.json" 10000 ;;
  esac
done

echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
declare -A results
for case in $cases; do results[$case]=""; done
for run in $(seq "$runs"); do
  order="$cases"
  if [ -n "${COMPARE:-}" ] && [ $((run % 2)) = 0 ]; then
    order=""
    for case in $base_cases; do
      [ "$case" = bare ] && order+="bare " || order+="$case@before $case "
    done
  fi
  for case in $order; do
    home="$work/$case$run"
    mkdir -p "$home/data/Zefra" "$home/config/Zefra" "$home/cache" "$home/runtime"
    chmod 700 "$home/runtime"
    seed="$work/seed/${case%@before}/library.json"
    [ -f "$seed" ] && cp "$seed" "$home/data/Zefra/library.json"
    # Past the one-time migrations and the welcome window, as on a machine
    # that already ran it.
    printf '{"interfaceVersion":4,"personalityVersion":4,"appleGuardrailsVersion":1,"interfaceLanguage":"fr","onboardingCompletedV1":true}' \
      > "$home/config/Zefra/preferences.json"
    program="$executable"
    title="Tavrel"
    if [ "$case" = bare ]; then
      program="$bare"
      title="Bare"
    elif [[ "$case" == *@before ]]; then
      program="$COMPARE"
    fi
    # On a loaded machine a start may miss the deadline: one run is lost,
    # not the whole series.
    if ! line=$(start_once "$home" "$program" "$title"); then
      echo "$case run $run: the window never showed (left out of the medians)"
      rm -rf "$home"
      continue
    fi
    results[$case]+="$line"$'\n'
    read -r elapsed cpu resident after quit library anonymous mapped map_cpu peak <<< "$line"
    if [ "$cold" = 1 ]; then label="cold"; elif [ "$run" = 1 ]; then label="first"; else label="warm"; fi
    echo "$case run $run ($label): ${elapsed} ms, ${cpu} ms CPU to the window; $((resident / 1024)) MB," \
      "${after} ms CPU in the 3 s after; quit ${quit} ms; library in at ${library} ms;" \
      "anonymous $((anonymous / 1024)) MB; peak $((peak / 1024)) MB; mapped at ${mapped} ms, ${map_cpu} ms CPU"
    rm -rf "$home"
  done
done

column() { printf '%s' "${results[$1]}" | awk -v c="$2" 'NF {print $c}' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
[ "$cold" = 1 ] && kind="cold" || kind="warm"
echo "medians of $runs runs ($kind); load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-14s %8s %8s %8s %8s %8s %12s %8s %10s %8s %8s\n' case "wall ms" "CPU ms" "RSS MB" "anon MB" "peak MB" \
  "CPU 3s after" "quit ms" "library ms" "map ms" "map CPU"
for case in $cases; do
  printf '  %-14s %8s %8s %8s %8s %8s %12s %8s %10s %8s %8s\n' "$case" "$(column "$case" 1)" "$(column "$case" 2)" \
    "$(($(column "$case" 3) / 1024))" "$(awk -v kb="$(column "$case" 7)" 'BEGIN {printf "%.1f", kb / 1024}')" \
    "$(($(column "$case" 10) / 1024))" "$(column "$case" 4)" "$(column "$case" 5)" "$(column "$case" 6)" "$(column "$case" 8)" "$(column "$case" 9)"
done
for suffix in "" "@before"; do
  if [[ " $cases " == *" bare "* && " $cases " == *" empty$suffix "* ]]; then
    echo "  empty$suffix / bare: wall $(ratio "$(column "empty$suffix" 1)" "$(column bare 1)")x," \
      "CPU $(ratio "$(column "empty$suffix" 2)" "$(column bare 2)")x; at the map: wall" \
      "$(ratio "$(column "empty$suffix" 8)" "$(column bare 8)")x, CPU $(ratio "$(column "empty$suffix" 9)" "$(column bare 9)")x" \
      "(target <= 2x)"
  fi
  for case in c1000 c10000; do
    if [[ " $cases " == *" empty$suffix "* && " $cases " == *" $case$suffix "* ]]; then
      echo "  $case$suffix / empty$suffix: wall $(ratio "$(column "$case$suffix" 1)" "$(column "empty$suffix" 1)")x," \
        "CPU $(ratio "$(column "$case$suffix" 2)" "$(column "empty$suffix" 2)")x," \
        "resident +$((($(column "$case$suffix" 3) - $(column "empty$suffix" 3)) / 1024)) MB" \
        "(anonymous +$(awk -v a="$(column "$case$suffix" 7)" -v b="$(column "empty$suffix" 7)" 'BEGIN {printf "%.1f", (a - b) / 1024}') MB);" \
        "at the map: wall $(ratio "$(column "$case$suffix" 8)" "$(column "empty$suffix" 8)")x," \
        "CPU $(ratio "$(column "$case$suffix" 9)" "$(column "empty$suffix" 9)")x"
    fi
  done
done
