#!/usr/bin/env bash
# Runs a command inside a throw-away desktop: its own HOME and XDG folders, a private session bus,
# an unlocked Secret Service (gnome-keyring), and an X display (Xvfb) with a window manager. Nothing
# of the machine's own session is used or touched.
set -euo pipefail

source "$(dirname "$0")/../tests/e2e/session_lib.sh"
if [ "${QM_DESKTOP_INNER:-}" != 1 ]; then
  make_sandbox qm-desktop
  export QM_DESKTOP_INNER=1
  # The bus runs inside the display so services it starts can reach it; dbus-run-session ends the
  # bus (and the keyring on it) when the command ends.
  # Not exec: the sandbox is removed when this shell ends.
  rc=0
  on_virtual_display dbus-run-session -- "$0" "$@" || rc=$?
  exit $rc
fi

# Inside the bus and the display.
# A fresh login keyring, created unlocked with a throw-away password, so nothing ever prompts.
eval "$(printf 'qm-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
openbox >/dev/null 2>&1 &
wm=$!
# Give the window manager a moment to claim the screen, so _NET_ACTIVE_WINDOW exists.
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break
  sleep 0.1
done
set +e
"$@"
rc=$?
kill "$wm" 2>/dev/null
exit $rc
