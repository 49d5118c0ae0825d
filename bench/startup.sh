#!/usr/bin/env bash
# Start-up benchmark: the whole process, from launch to the main window shown
# on screen, with a library of 1,000 conversations, under Xvfb.
#   bench/startup.sh [path/to/tavrel] [runs]
# Prints each run and the median in milliseconds. Target: under 400 ms.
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

# The library: 1,000 conversations of 6 messages, 8 projects, some archived.
seed_library() {
  local data="$1"
  mkdir -p "$data/Zefra"
  python3 - "$data/Zefra/library.json" << 'PY'
import json, sys, uuid
projects = [{"id": str(uuid.uuid4()).upper(), "name": f"Projet {i}", "instructions": ""} for i in range(8)]
conversations = []
for i in range(1000):
    messages = []
    for j in range(6):
        role = "user" if j % 2 == 0 else "assistant"
        messages.append({"id": str(uuid.uuid4()).upper(), "createdAt": 700000000.0 + i * 60 + j,
                         "role": role, "text": f"Message {j} de la conversation {i}. " * 8})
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

results=()
for run in $(seq "$runs"); do
  home="$work/run$run"
  mkdir -p "$home/data" "$home/config/Zefra" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  seed_library "$home/data"
  # Past the one-time migrations, as on a machine that already ran it.
  printf '{"interfaceVersion":4,"personalityVersion":4,"appleGuardrailsVersion":1,"interfaceLanguage":"fr"}' \
    > "$home/config/Zefra/preferences.json"
  start=$(now_ms)
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" HOME="$home" TAVREL_LOCAL_MODEL_BASE_URL="http://127.0.0.1:9" \
    "$executable" > /dev/null 2>&1 &
  app_pid=$!
  shown=""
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
  kill -TERM "$app_pid" 2> /dev/null || true
  wait "$app_pid" 2> /dev/null || true
  app_pid=""
  if [ -z "$shown" ]; then
    echo "run $run: the main window never showed" >&2
    exit 1
  fi
  elapsed=$((shown - start))
  results+=("$elapsed")
  echo "run $run: ${elapsed} ms"
done

median=$(printf '%s\n' "${results[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "start to main window shown (1,000 conversations), median of $runs: ${median} ms (target < 400 ms)"
