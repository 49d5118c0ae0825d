#!/usr/bin/env bash
# Memory and idle wake-ups of the desktop widgets program: tavrel-widgets
# with the activity widget (medium) and the quick widget (medium), on an X
# server and a session bus of its own, reading a snapshot of seven days.
#   bench/widgets_idle.sh [path/to/tavrel-widgets] [idle seconds]
# Prints the resident memory once settled and the thread wake-ups (context
# switches) while left alone. Target: under 60 MB; no wake-up while idle
# besides its own timers (the next one is at least 15 minutes away).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/support/private-display.sh"
executable="${1:-$root/build/release/TavrelWidgets/tavrel-widgets}"
idle="${2:-60}"
settle=5
if [ ! -x "$executable" ]; then
  echo "No executable at $executable (build first, or pass its path)." >&2
  exit 1
fi
for tool in Xvfb dbus-run-session xwininfo; do
  command -v "$tool" > /dev/null || { echo "Missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_private_display

# Seven days of activity, today last; dates are seconds since 2001.
mkdir -p "$work/data/Zefra/Widgets" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
now=$(($(date +%s) - 978307200))
today=$((now - now % 86400))
days=""
for offset in 6 5 4 3 2 1 0; do
  days="$days{\"date\":$((today - offset * 86400)),\"calls\":$((10 + offset)),\"tokens\":$((1000 * (offset + 1)))},"
done
printf '{"days":[%s],"language":"fr","updatedAt":%d}' "${days%,}" "$now" > "$work/data/Zefra/Widgets/activity.json"

# Runs inside the private session bus: starts the program, waits for its two
# windows, lets it settle, then samples it.
cat > "$work/measure.sh" << 'INNER'
set -euo pipefail
"$1" --widget app.zefra.activity:medium --widget app.zefra.quick:medium > "$WORK/widgets.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  [ "$(xwininfo -root -tree 2> /dev/null | grep -c '("tavrel-widgets"')" -ge 2 ] && break
  kill -0 "$pid" 2> /dev/null || { echo "tavrel-widgets ended early" >&2; cat "$WORK/widgets.log" >&2; exit 1; }
  sleep 0.1
done
windows=$(xwininfo -root -tree | grep -c '("tavrel-widgets"' || true)
sleep "$2"
# "<thread id> <context switches> <thread name>" per thread of the program.
switches() {
  local task name value total
  for task in /proc/"$pid"/task/*; do
    total=0
    while read -r name value; do
      case "$name" in voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:) total=$((total + value)) ;; esac
    done < "$task/status" 2> /dev/null || continue
    echo "${task##*/} $total $(tr ' ' '_' < "$task/comm" 2> /dev/null)"
  done | sort
}
threads=$(ls /proc/"$pid"/task | wc -l)
switches > "$WORK/before"
cpu_before=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
sleep "$3"
switches > "$WORK/after"
cpu_after=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status)
hwm=$(awk '/^VmHWM:/ {print $2}' /proc/"$pid"/status)
# Wake-ups of the threads alive at both samples, and how many came or went.
wakeups=$(join "$WORK/before" "$WORK/after" | awk '{sum += $4 - $2} END {print sum + 0}')
join "$WORK/before" "$WORK/after" | awk '{printf "  %s: %d\n", $3, $4 - $2}' > "$WORK/per-thread"
ended=$(join -v 1 "$WORK/before" "$WORK/after" | awk '{printf "%s,", $3}')
started=$(join -v 2 "$WORK/before" "$WORK/after" | awk '{printf "%s,", $3}')
changed="ended:${ended:-none};started:${started:-none}"
kill -TERM "$pid"
wait "$pid" 2> /dev/null || true
echo "$windows $threads $rss $hwm $wakeups $changed $((cpu_after - cpu_before))"
INNER

read -r windows threads rss hwm wakeups changed cpu <<< "$(
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    XDG_RUNTIME_DIR="$work/runtime" HOME="$work" WORK="$work" LANGUAGE=fr LANG=C.UTF-8 \
    dbus-run-session -- bash "$work/measure.sh" "$executable" "$settle" "$idle"
)"
echo "windows shown: $windows, threads when idle began: $threads; while idle $changed"
awk -v r="$rss" -v h="$hwm" 'BEGIN {printf "resident: %.1f MB once settled, peak %.1f MB (target < 60 MB)\n", r / 1024, h / 1024}'
awk -v w="$wakeups" -v s="$idle" -v c="$cpu" -v t="$(getconf CLK_TCK)" \
  'BEGIN {printf "idle %d s: %d wake-ups of the threads alive throughout (%.2f per second), CPU %.2f s\n", s, w, w / s, c / t}'
echo "per thread:"
cat "$work/per-thread"
