# Sourced by the scripts that read Google Benchmark's counters (bash).
# counter <name> <line>: the counter's value in a result line. Google
# Benchmark writes a counter of 1000 or more with a suffix ("1.21673k"):
# scaled back here, or 1.2 s would read as 1.2 ms.
counter() {
  local value
  value="$(sed -n "s/.* $1=\([0-9.e+-]*[kMG]\{0,1\}\).*/\1/p" <<< "$2" | head -1)"
  case "$value" in
    *k) awk -v v="${value%k}" 'BEGIN { print v * 1e3 }' ;;
    *M) awk -v v="${value%M}" 'BEGIN { print v * 1e6 }' ;;
    *G) awk -v v="${value%G}" 'BEGIN { print v * 1e9 }' ;;
    *) echo "$value" ;;
  esac
}
