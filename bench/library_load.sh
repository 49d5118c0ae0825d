#!/usr/bin/env bash
# The library's load at launch, alone: the preload in a fresh process per
# measure (as the launch meets fresh memory), for libraries of 1,000 and
# 10,000 conversations of 20 messages (those of bench/startup.sh), run by run
# in turn. Prints the medians of processor time (every thread), of peak
# resident memory and of resident memory once the load's leftovers are given
# back, and the heap allocations per message read with the size of one
# message record. COMPARE=<another library_load>: each case also runs with that build
# ("<case>@before"), right after this one's.
#   bench/library_load.sh [path/to/library_load] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/support/seed-library.sh"
program="${1:-$root/build/release/bench/library_load}"
runs="${2:-9}"
[ -x "$program" ] || { echo "No executable at $program (build with -DTAVREL_BUILD_BENCH=ON)." >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for count in 1000 10000; do
  seed_library "$work/c$count.json" "$count"
done
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
builds="this"
[ -n "${COMPARE:-}" ] && builds="this before"
declare -A results
for run in $(seq "$runs"); do
  for count in 1000 10000; do
    for build in $builds; do
      [ "$build" = this ] && which="$program" || which="$COMPARE"
      line=$("$which" "$work/c$count.json")
      results[$build$count]+="$line"$'\n'
      echo "c$count $build run $run: $line"
    done
  done
done
median() { sort -n | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }
column() { printf '%s' "${results[$1]}" | awk -v c="$2" 'NF {print $c}' | median; }
echo "medians of $runs runs; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-14s %8s %12s %14s %16s %14s %14s\n' case "CPU ms" "peak RSS MB" "RSS after MB" "allocs/message" \
  "message bytes" "CPU all built"
for count in 1000 10000; do
  for build in $builds; do
    printf '  %-14s %8s %12s %14s %16s %14s %14s\n' "c$count $build" "$(column "$build$count" 1)" \
      "$(($(column "$build$count" 2) / 1024))" "$(($(column "$build$count" 3) / 1024))" \
      "$(awk -v a="$(column "$build$count" 5)" -v m="$(column "$build$count" 6)" \
        'BEGIN {if (m > 0) printf "%.2f", a / m; else print "-"}')" "$(column "$build$count" 7)" \
      "$(column "$build$count" 8)"
  done
done
