#!/usr/bin/env bash
# Runs a command inside a throw-away desktop: its own HOME and XDG folders, a private session bus,
# an unlocked Secret Service (gnome-keyring), and an X display (Xvfb) with a window manager. Nothing
# of the machine's own session is used or touched.
set -euo pipefail

if [ "${QM_DESKTOP_INNER:-}" != 1 ]; then
  sandbox=$(mktemp -d /tmp/qm-desktop.XXXXXX)
  trap 'rm -rf "$sandbox"' EXIT
  mkdir -p "$sandbox"/{home,data,config,cache,runtime}
  chmod 700 "$sandbox/runtime"
  export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" \
    XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/runtime" QM_DESKTOP_INNER=1
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
  # The bus runs inside the display so services it starts can reach it; dbus-run-session ends the
  # bus (and the keyring on it) when the command ends. The display does not reset when its last
  # client leaves: a client that connects at that moment is refused, and tests come and go on it.
  # Not exec: the sandbox is removed when this shell ends.
  rc=0
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" dbus-run-session -- "$0" "$@" || rc=$?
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
