#!/usr/bin/env bash
# The scripts' build runs as many jobs as CMAKE_BUILD_PARALLEL_LEVEL says,
# and one per processor without it: on a small or busy machine the user
# limits what the build holds in memory at once. A project of one step
# notes the job count the build tool was started with.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME" "$work/project"
# shellcheck source=../../scripts/common.sh
source "$1/scripts/common.sh"
TAVREL_ROOT="$work/project"
cat > "$work/project/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(jobs NONE)
add_custom_target(note ALL COMMAND sh ${CMAKE_SOURCE_DIR}/note.sh ${CMAKE_BINARY_DIR}/jobs)
CMAKE
# Up from the step to the build tool, whose command line is written out.
cat > "$work/project/note.sh" << 'NOTE'
process=$$
while [ "$process" -gt 1 ] && [ "$(cat "/proc/$process/comm")" != ninja ]; do
  process=$(sed 's/^.*) //' "/proc/$process/stat" | cut -d' ' -f2)
done
tr '\0' ' ' < "/proc/$process/cmdline" > "$1"
NOTE
while IFS='|' read -r level expected; do
  unset CMAKE_BUILD_PARALLEL_LEVEL
  [ -n "$level" ] && export CMAKE_BUILD_PARALLEL_LEVEL="$level"
  rm -rf "$work/build"
  tavrel_build "$work/build" > "$work/output" 2>&1 || { cat "$work/output"; exit 1; }
  case " $(cat "$work/build/jobs") " in
    *" -j $expected "*) ;;
    *)
      echo "with CMAKE_BUILD_PARALLEL_LEVEL='$level': $(cat "$work/build/jobs"), not -j $expected"
      exit 1
      ;;
  esac
done << CASES
2|2
1|1
|$(nproc)
CASES
echo "the build runs as many jobs as asked"
