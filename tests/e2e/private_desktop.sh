#!/usr/bin/env bash
# Runs a command on an X display of its own with a window manager (openbox), inside a session bus
# and Secret Service of its own (private_session.sh). A test that sends input, moves the focus or
# reads the active window then never meets another test's windows, so such tests need no lock
# against each other and run side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Listing a test program's cases (CTest's discovery) needs none of it.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

run=$(mktemp -d /tmp/qm-display.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
fail() {
  echo "private_desktop.sh: $*" >&2
  cat "$run/log" >&2
  exit 1
}

# The server picks a free display number itself and writes it once it accepts clients, so two
# tests starting at once never race for one number. -noreset: a server that resets as its last
# client leaves refuses the client connecting then.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$run/display" >>"$run/log" 2>&1 &
pids+=($!)
for _ in $(seq 400); do
  [ -s "$run/display" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || fail "Xvfb ended before it took a display"
  sleep 0.05
done
[ -s "$run/display" ] || fail "Xvfb did not take a display within 20 s"
export DISPLAY=":$(tr -d '\n' <"$run/display")"
unset XAUTHORITY WAYLAND_DISPLAY

openbox >>"$run/log" 2>&1 &
pids+=($!)
for _ in $(seq 400); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "${pids[1]}" 2>/dev/null || fail "openbox ended before it took the screen"
  sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || fail "openbox did not take the screen within 20 s"

rc=0
"$here/private_session.sh" "$@" || rc=$?
exit $rc
