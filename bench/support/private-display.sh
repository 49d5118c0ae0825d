# Sourced by the idle benchmarks (bash).
# start_private_display: starts an X server of our own, its display number
# chosen by the server, noting it in "$work/display"; exports DISPLAY and
# sets xvfb_pid, which the caller's clean-up kills.
start_private_display() {
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp > /dev/null 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    sleep 0.05
  done
  export DISPLAY=":$(head -1 "$work/display")"
}
