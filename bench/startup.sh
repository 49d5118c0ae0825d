#!/usr/bin/env bash
# Start-up benchmark: the whole process, from launch to the main window shown
# on screen, under Xvfb, and its resident memory three seconds later (the
# background folds of the search and memory caches done by then). Two cases in
# one run: an empty library, and 1,000 conversations of 20 messages (about
# 7 MB of message text).
#   bench/startup.sh [path/to/tavrel] [runs]
# Prints each run and the medians. Targets: under 400 ms to the window with
# the library; with it, at most 1.3 times the empty start and at most 20 MB
# more resident memory.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
executable="${1:-$root/build/release/tavrel}"
runs="${2:-7}"
if [ ! -x "$executable" ]; then
  echo "No executable at $executable (build first, or pass its path)." >&2
  exit 1
fi
for tool in Xvfb xwininfo python3; do
  command -v "$tool" > /dev/null || { echo "Missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null && wait "$app_pid" 2> /dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own.
display_number=$((90 + RANDOM % 400))
Xvfb ":$display_number" -screen 0 1400x900x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display_number"
for _ in $(seq 100); do
  xwininfo -root > /dev/null 2>&1 && break
  sleep 0.05
done

# The library: 1,000 conversations of 20 messages, 8 projects, some archived.
seed_library() {
  local data="$1"
  mkdir -p "$data/Zefra"
  python3 - "$data/Zefra/library.json" << 'PY'
import json, sys, uuid
projects = [{"id": str(uuid.uuid4()).upper(), "name": f"Projet {i}", "instructions": ""} for i in range(8)]
conversations = []
for i in range(1000):
    messages = []
    for j in range(20):
        role = "user" if j % 2 == 0 else "assistant"
        text = f"Message {j} de la conversation {i}, avec une phrase d’exemple assez ordinaire. " * 5
        messages.append({"id": str(uuid.uuid4()).upper(), "createdAt": 700000000.0 + i * 60 + j,
                         "role": role, "text": text})
    conversation = {"id": str(uuid.uuid4()).upper(), "title": f"Conversation numéro {i}",
                    "messages": messages, "updated": 700000000.0 + i * 60}
    if i % 3 == 0:
        conversation["projectID"] = projects[i % 8]["id"]
    if i % 17 == 0:
        conversation["archived"] = True
    conversations.append(conversation)
json.dump({"conversations": conversations, "projects": projects}, open(sys.argv[1], "w"), indent=2, sort_keys=True)
PY
}

now_ms() { date +%s%3N; }

# One start: prints "<ms to window> <resident kB three seconds later>".
start_once() {
  local home="$1"
  local start shown="" id
  start=$(now_ms)
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" HOME="$home" TAVREL_LOCAL_MODEL_BASE_URL="http://127.0.0.1:9" \
    "$executable" > /dev/null 2>&1 &
  app_pid=$!
  for _ in $(seq 4000); do
    # The main window is mapped once xwininfo lists it as viewable.
    if xwininfo -root -tree 2> /dev/null | grep -q '"Tavrel": ("tavrel"'; then
      id=$(xwininfo -root -tree | grep '"Tavrel": ("tavrel"' | head -1 | awk '{print $1}')
      if xwininfo -id "$id" 2> /dev/null | grep -q "IsViewable"; then
        shown=$(now_ms)
        break
      fi
    fi
    kill -0 "$app_pid" 2> /dev/null || break
  done
  local resident=0
  if [ -n "$shown" ]; then
    sleep 3
    resident=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status" 2> /dev/null || echo 0)
  fi
  kill -TERM "$app_pid" 2> /dev/null || true
  wait "$app_pid" 2> /dev/null || true
  app_pid=""
  if [ -z "$shown" ]; then
    echo "the main window never showed" >&2
    exit 1
  fi
  echo "$((shown - start)) $resident"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Made once, before any start: the generator's own memory, freed just before
# a launch, made that launch pay for pages the system had to find again.
seed_library "$work/seed"

declare -A times memory
times[empty]=""
times[library]=""
memory[empty]=""
memory[library]=""
# The cases alternate, so that a change in the machine's load falls on both.
for run in $(seq "$runs"); do
  for case in empty library; do
    home="$work/$case$run"
    mkdir -p "$home/data/Zefra" "$home/config/Zefra" "$home/cache" "$home/runtime"
    chmod 700 "$home/runtime"
    [ "$case" = library ] && cp "$work/seed/Zefra/library.json" "$home/data/Zefra/library.json"
    # Past the one-time migrations, as on a machine that already ran it.
    printf '{"interfaceVersion":4,"personalityVersion":4,"appleGuardrailsVersion":1,"interfaceLanguage":"fr"}' \
      > "$home/config/Zefra/preferences.json"
    read -r elapsed resident < <(start_once "$home")
    times[$case]+="$elapsed"$'\n'
    memory[$case]+="$resident"$'\n'
    echo "$case run $run: ${elapsed} ms, $((resident / 1024)) MB resident"
  done
done

empty_ms=$(printf '%s' "${times[empty]}" | median)
library_ms=$(printf '%s' "${times[library]}" | median)
empty_kb=$(printf '%s' "${memory[empty]}" | median)
library_kb=$(printf '%s' "${memory[library]}" | median)
size=$(du -k "$work/library1/data/Zefra/library.json" | awk '{print $1}')
echo "medians of $runs runs (library file ${size} kB):"
echo "  start to window: empty ${empty_ms} ms, library ${library_ms} ms," \
  "ratio $(awk -v a="$library_ms" -v b="$empty_ms" 'BEGIN {printf "%.2f", a / b}')x (target < 1.3x, library < 400 ms)"
echo "  resident 3 s after the window: empty $((empty_kb / 1024)) MB, library $((library_kb / 1024)) MB," \
  "difference $(awk -v a="$library_kb" -v b="$empty_kb" 'BEGIN {printf "%.1f", (a - b) / 1024}') MB" \
  "($((library_kb - empty_kb)) kB; target <= 20 MB)"
