# Shared by scripts/run and scripts/test: install what is missing, configure, build.
set -euo pipefail

TAVREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# tavrel_missing_packages [list file]: the listed packages not installed yet
# (scripts/packages.txt when no list is named).
tavrel_missing_packages() {
  local list="${1:-$TAVREL_ROOT/scripts/packages.txt}"
  local missing=() pkg
  while read -r pkg; do
    [ -z "$pkg" ] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < <(sed 's/#.*//' "$list")
  echo "${missing[@]:-}"
}

# tavrel_install_packages [list file...]: installs what the lists name and
# the machine lacks (scripts/packages.txt when no list is named).
tavrel_install_packages() {
  local missing="" list
  for list in "${@:-$TAVREL_ROOT/scripts/packages.txt}"; do
    missing="$missing $(tavrel_missing_packages "$list")"
  done
  if [ -z "${missing// /}" ]; then
    return 0
  fi
  echo "Installing: $missing"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  $sudo apt-get install -y -q --no-install-recommends $missing
}

# tavrel_build <build folder> <cmake options...>
# Runs one compile job per processor, or CMAKE_BUILD_PARALLEL_LEVEL jobs when
# it is set: each job of the larger files holds several hundred megabytes.
tavrel_build() {
  local dir="$1"
  shift
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  # Relative paths and no working folder in the hash: checkouts in other
  # folders share the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$TAVREL_ROOT}"
  export CCACHE_NOHASHDIR=1
  cmake -S "$TAVREL_ROOT" -B "$dir" -G Ninja "$@" > /dev/null
  cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}
