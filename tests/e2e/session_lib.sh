# Shell helpers shared by the throw-away desktops and sessions the tests run in (sourced by
# scripts/with-desktop.sh, tests/e2e/desktop.sh and tests/e2e/wayland_session.sh). A script that
# starts programs sets `log` (their output, shown when the run fails) and `run_name` (what the
# messages name) first.

# Fresh HOME and XDG folders in a folder under /tmp named after `prefix`, exported, the folder in
# `sandbox`, removed when the script ends.
make_sandbox() {  # prefix
  sandbox=$(mktemp -d "/tmp/$1.XXXXXX")
  trap 'rm -rf "$sandbox"' EXIT
  mkdir -p "$sandbox"/{home,data,config,cache,runtime}
  chmod 700 "$sandbox/runtime"
  export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" \
    XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/runtime"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
  # GIO on its own local files and mounts: where a desktop's file-system daemons are installed
  # (gvfs, which Cinnamon's packages bring), every GIO program would start them on its test's bus.
  export GIO_USE_VFS=local GIO_USE_VOLUME_MONITOR=unix
}

# A command on a virtual X display of its own. -noreset: a server that resets as its last client
# leaves refuses the client connecting then, and tests come and go on it.
on_virtual_display() {
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"
}

fail() {
  echo "${0##*/}: $*" >&2
  [ -n "${log:-}" ] && cat "$log" >&2
  exit 1
}
need() {
  command -v "$1" >/dev/null || fail "$run_name needs $1, which is not installed"
}
# Starts a program in the background, its output to the log; stop_started ends them, newest first.
pids=()
start() {
  need "$1"
  "$@" >>"$log" 2>&1 &
  pids+=($!)
}
stop_started() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
wait_for() {  # seconds, description, test command...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what did not happen within ${limit} s"
}
on_bus() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

# A watcher alone shows no icon: a host has registered with it.
host_registered() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered |
    grep -q true
}
# Plasma's tray: its watcher is a module of kded, which a Plasma session loads in a later phase of
# its start; loaded here before the shell, whose tray applet registers with it as the host.
start_plasma_tray() {
  start kded5
  load_watcher() {
    gdbus call --session --dest org.kde.kded5 --object-path /kded --method org.kde.kded5.loadModule \
      statusnotifierwatcher | grep -q true
  }
  wait_for 30 "kded to load the StatusNotifier watcher" load_watcher
  start plasmashell --no-respawn
  wait_for 90 "plasmashell to host the status tray" host_registered
}
