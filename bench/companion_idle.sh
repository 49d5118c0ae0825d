#!/usr/bin/env bash
# Idle cost of the desktop companion: the whole process under Xvfb with
# openbox, left alone, once with the companion off and once on screen with
# its routine (no local model server answers).
#   bench/companion_idle.sh [path/to/tavrel] [idle seconds] [rounds]
# Prints CPU time and resident memory of both runs and the difference, and
# with the companion on, the share of the time its pet was walking (its
# window moved within a second) and the wake-ups a second walking and at rest.
# The routine is random and a short window holds few of its actions, so one
# round varies a lot; with several rounds (off, then on, each time) every
# round is printed, then the mean and the spread of the companion's cost.
# COMPANION_IDLE_MAIN=minimised minimises the main window once it shows, as
# a user who leaves the companion alone on the desktop does: its welcome
# animation then stops, and the wake-ups left are the companion's own. A run
# whose main window is not iconic from start to end is refused. Each thread
# that ran or woke with the companion on is printed with its share.
# Target: the companion costs under 0.5 % of one core and under 20 MB; it
# wakes the process only when its routine or its picture changes (a walk
# steps and its frames change; a resting pose waits for its next change).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/support/private-display.sh"
executable="${1:-$root/build/release/tavrel}"
idle="${2:-120}"
rounds="${3:-1}"
settle=${COMPANION_IDLE_SETTLE:-20}
main_window="${COMPANION_IDLE_MAIN:-shown}"
case "$main_window" in
  shown | minimised) ;;
  *) echo "COMPANION_IDLE_MAIN is shown or minimised, not $main_window." >&2; exit 1 ;;
esac
case "$rounds" in
  '' | *[!0-9]* | 0) echo "Rounds must be a whole number above 0, not $rounds." >&2; exit 1 ;;
esac
if [ ! -x "$executable" ]; then
  echo "No executable at $executable (build first, or pass its path)." >&2
  exit 1
fi
tools="Xvfb openbox xwininfo"
[ "$main_window" = minimised ] && tools="$tools xdotool xprop"
for tool in $tools; do
  command -v "$tool" > /dev/null || { echo "Missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null && wait "$app_pid" 2> /dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2> /dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, its number chosen by the server.
start_private_display
openbox --sm-disable > /dev/null 2>&1 &
wm_pid=$!
sleep 1

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Per thread: "tid name cpu_ticks sleeps", one a line.
threads() {
  local task
  for task in "/proc/$1/task/"*; do
    awk -v t="${task##*/}" -v n="$(cat "$task/comm" 2> /dev/null)" \
      'FNR == NR {sub(/^.*\) /, ""); split($0, f, " "); c = f[12] + f[13]; next}
       /^voluntary_ctxt_switches:/ {print t, n, c, $2}' "$task/stat" "$task/status" 2> /dev/null || true
  done
}

# The main window is named before the window manager maps it: minimise it
# once it is viewable, and see that it really is iconic (a minimise sent too
# early is lost, and its welcome animation would be counted as the companion's).
main_window_id() { xdotool search --onlyvisible --name '^Tavrel$' 2> /dev/null | head -1 || true; }
iconic() { xprop -id "$1" WM_STATE 2> /dev/null | grep -q 'window state: Iconic'; }
minimise_main_window() {
  local id=""
  for _ in $(seq 300); do
    id="$(main_window_id)"
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || return 1
  for _ in $(seq 50); do
    xdotool windowminimize "$id" > /dev/null 2>&1 || true
    iconic "$id" && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# Times its threads went to sleep and woke since the snapshot in file $2
# (the wake-ups the cost is made of), and the new snapshot into $2. Counted
# thread by thread: a pool's thread ending meanwhile takes only its own last
# count with it, not the difference of the sums.
woke_since() {
  local now
  now="$(threads "$1")"
  awk 'FNR == NR {w[$1] = $NF; next} {s += $NF - ($1 in w ? w[$1] : 0)} END {print s + 0}' "$2" - <<< "$now"
  printf '%s\n' "$now" > "$2"
}

# Where the pet's window is, or nothing.
pet_place() {
  xwininfo -name "Compagnon Tavrel" 2> /dev/null |
    awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF} END {if (x != "") print x "," y}'
}

# measure <name> <companion on: true|false>
#   → "cpu_percent rss_kb wakeups_per_second walking_percent walking_wakeups resting_wakeups"
measure() {
  local name="$1" on="$2" home="$work/$1"
  mkdir -p "$home/data" "$home/config/Zefra" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  printf '{"interfaceVersion":4,"personalityVersion":4,"appleGuardrailsVersion":1,"interfaceLanguage":"fr",'`
         `'"companionEnabled":%s,"companionLaunchAtOpen":true}' "$on" > "$home/config/Zefra/preferences.json"
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" HOME="$home" TAVREL_LOCAL_MODEL_BASE_URL="http://127.0.0.1:9" \
    "$executable" > "$work/$name.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do
    # Read whole first: grep -q ending the pipe early would fail it under pipefail.
    tree="$(xwininfo -root -tree 2> /dev/null || true)"
    grep -q '"Tavrel": ("[^"]*" "Tavrel")' <<< "$tree" && break
    kill -0 "$app_pid" 2> /dev/null || { echo "$name: Tavrel ended early" >&2; cat "$work/$name.log" >&2; exit 1; }
    sleep 0.1
  done
  local main_id=""
  if [ "$main_window" = minimised ]; then
    main_id="$(minimise_main_window)" || {
      echo "$name: the main window could not be minimised" >&2
      kill "$app_pid" 2> /dev/null || true
      exit 1
    }
  fi
  if [ "$on" = true ]; then
    for _ in $(seq 600); do
      tree="$(xwininfo -root -tree 2> /dev/null || true)"
      grep -q '"Compagnon Tavrel"' <<< "$tree" && break
      sleep 0.1
    done
    if ! grep -q '"Compagnon Tavrel"' <<< "$tree"; then
      echo "$name: the companion is not on screen" >&2
      kill "$app_pid" 2> /dev/null || true
      exit 1
    fi
  fi
  sleep "$settle"
  local before after slept started elapsed walking=0 resting=0 walk_wakes=0 rest_wakes=0
  started=$EPOCHREALTIME
  before=$(cpu_ticks "$app_pid")
  threads "$app_pid" > "$work/$name.threads-before"
  cp "$work/$name.threads-before" "$work/$name.threads-sample"
  if [ "$on" = true ]; then
    # Second by second: a second in which the window moved was a walk's
    # (xwininfo asks the server alone; the process is not woken by it).
    # On a loaded machine a sample takes longer than its second: each
    # counts for the time it really took.
    local place last_place count last_time sampled
    last_place="$(pet_place)"
    last_time=$EPOCHREALTIME
    while awk -v a="$started" -v b="$EPOCHREALTIME" -v s="$idle" 'BEGIN {exit !(b - a < s)}'; do
      sleep 1
      count=$(woke_since "$app_pid" "$work/$name.threads-sample")
      place="$(pet_place)"
      sampled=$EPOCHREALTIME
      if [ "$place" != "$last_place" ]; then
        walking=$(awk -v w="$walking" -v a="$last_time" -v b="$sampled" 'BEGIN {print w + b - a}')
        walk_wakes=$((walk_wakes + count))
      else
        resting=$(awk -v r="$resting" -v a="$last_time" -v b="$sampled" 'BEGIN {print r + b - a}')
        rest_wakes=$((rest_wakes + count))
      fi
      last_place=$place
      last_time=$sampled
    done
  else
    sleep "$idle"
  fi
  after=$(cpu_ticks "$app_pid")
  cp "$work/$name.threads-before" "$work/$name.threads-whole"
  slept=$(woke_since "$app_pid" "$work/$name.threads-whole")
  cp "$work/$name.threads-whole" "$work/$name.threads-after"
  if [ -n "$main_id" ] && ! iconic "$main_id"; then
    echo "$name: the main window came back during the measurement" >&2
    kill "$app_pid" 2> /dev/null || true
    exit 1
  fi
  # The samples above take a little longer than the idle time.
  elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}')
  local rss
  rss=$(rss_kb "$app_pid")
  kill -TERM "$app_pid" 2> /dev/null || true
  wait "$app_pid" 2> /dev/null || true
  app_pid=""
  awk -v d=$((after - before)) -v t="$ticks" -v s="$elapsed" -v r="$rss" -v w="$slept" \
    -v k="${walking:-0}" -v q="${resting:-0}" -v kw="${walk_wakes:-0}" -v rw="${rest_wakes:-0}" \
    'BEGIN {printf "%.3f %d %.1f %.0f %.1f %.1f\n", 100 * d / t / s, r, w / s, 100 * k / (k + q > 0 ? k + q : 1),
            (k > 0 ? kw / k : 0), (q > 0 ? rw / q : 0)}'
}

# The companion-on run's threads that woke or ran: CPU and wake-ups a second
# each over the whole measurement (threads started meanwhile are not shown).
per_thread() {
  awk -v t="$ticks" -v s="$idle" '
    FNR == NR {cpu[$1] = $(NF - 1); woke[$1] = $NF; next}
    ($1 in cpu) && ($(NF - 1) > cpu[$1] || $NF > woke[$1]) {
      name = $2; for (i = 3; i <= NF - 2; i++) name = name " " $i
      printf "  thread %s (%s): %.3f %% of one core, %.2f wake-ups/s\n", $1, name, 100 * ($(NF - 1) - cpu[$1]) / t / s, ($NF - woke[$1]) / s
    }' "$work/$1.threads-before" "$work/$1.threads-after"
}

costs=()
for round in $(seq "$rounds"); do
  # A fresh home each time: every round starts as a first start.
  off="$(measure "off-$round" false)" || exit 1
  on="$(measure "on-$round" true)" || exit 1
  read -r off_cpu off_rss off_wakeups _ <<< "$off"
  read -r on_cpu on_rss on_wakeups on_walking on_walk_wakeups on_rest_wakeups <<< "$on"
  if [ "$rounds" -gt 1 ]; then echo "round $round of $rounds:"; fi
  [ "$main_window" = minimised ] && [ "$round" = 1 ] && echo "main window minimised"
  echo "companion off: CPU ${off_cpu} % of one core over ${idle} s, resident ${off_rss} kB, ${off_wakeups} wake-ups/s"
  echo "companion on:  CPU ${on_cpu} % of one core over ${idle} s, resident ${on_rss} kB, ${on_wakeups} wake-ups/s"
  echo "  walking ${on_walking} % of the time: ${on_walk_wakeups} wake-ups/s walking, ${on_rest_wakeups} at rest"
  per_thread "on-$round"
  cost="$(awk -v a="$off_cpu" -v b="$on_cpu" 'BEGIN {printf "%.3f", b - a}')"
  costs+=("$cost")
  awk -v c="$cost" -v r="$off_rss" -v s="$on_rss" \
    'BEGIN {printf "companion cost: %.3f %% of one core (target < 0.5 %%), %.1f MB (target < 20 MB)\n", c, (s - r) / 1024}'
done
if [ "$rounds" -gt 1 ]; then
  printf '%s\n' "${costs[@]}" | awk -v n="$rounds" '
    { sum += $1; if (NR == 1 || $1 < low) low = $1; if (NR == 1 || $1 > high) high = $1 }
    END { printf "companion cost over %d rounds: mean %.3f %% of one core (target < 0.5 %%), from %.3f to %.3f %%\n", n, sum / n, low, high }'
fi
