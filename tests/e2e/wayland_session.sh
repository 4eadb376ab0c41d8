#!/usr/bin/env bash
# Runs a command inside a Wayland session of one of the desktops members use, with Xwayland for
# X11 programs, on a private session bus with an unlocked Secret Service and folders of its own:
#   gnome   GNOME Shell nested in a virtual X display, the AppIndicator extension as tray host
#   mutter  mutter nested in a virtual X display, no tray host
#   kwin    KWin on the virtual X display (its X11 backend), plasmashell as tray host
#   sway    sway headless, waybar as tray host
# The command gets WAYLAND_DISPLAY, DISPLAY (the session's Xwayland), QM_SESSION (the name above),
# QM_INPUT_DISPLAY and QM_INPUT_XAUTHORITY (the outer display whose input a nested compositor
# takes; unset on sway) and
# QM_SESSION_LOG (the session's own output). A session that cannot start fails the run: a missing
# compositor or tray host is a broken test machine, not a test to skip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session_lib.sh"

session=${1:?session name}
shift
case "$session" in gnome | mutter | kwin | sway) ;; *) echo "wayland_session.sh: unknown session $session" >&2; exit 2 ;; esac

if [ "${QM_WAYLAND_INNER:-}" != 1 ]; then
  make_sandbox qm-wayland
  export QM_WAYLAND_INNER=1 QM_SANDBOX="$sandbox"
  unset WAYLAND_SOCKET XDG_SESSION_TYPE XDG_CURRENT_DESKTOP
  rc=0
  if [ "$session" = sway ]; then
    "$here/private_session.sh" "$0" "$session" "$@" || rc=$?
  else
    on_virtual_display "$here/private_session.sh" "$0" "$session" "$@" || rc=$?
  fi
  exit $rc
fi

# Inside the bus (and, nested, the outer display).
log="$QM_SANDBOX/session.log"
: >"$log"
run_name=$session
trap stop_started EXIT
trap 'exit 143' TERM INT
# The session's Wayland socket, as a full path: the only one in the compositor's runtime folder.
compositor_runtime=$XDG_RUNTIME_DIR
wayland_socket() {
  local s
  for s in "$compositor_runtime"/wayland-*; do
    [ -S "$s" ] && { echo "$s"; return 0; }
  done
  return 1
}
# The display (and, where it has one, the cookie file) of the Xwayland that this session's
# compositor started, from its command line: "DISPLAY XAUTHORITY". Other sessions may run their
# own at the same time.
xwayland_of_session() {
  local pid compositor display auth prev arg
  compositor=$compositor_pid
  for pid in $(pgrep -x Xwayland); do
    # mutter's and KWin's are their children; wlroots' is reparented, but keeps sway's folder.
    [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$compositor" ] ||
      tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$compositor_runtime" || continue
    display="" auth="" prev=""
    for arg in $(tr '\0' ' ' <"/proc/$pid/cmdline"); do
      [[ $arg =~ ^:[0-9]+$ ]] && display=$arg
      [ "$prev" = -auth ] && auth=$arg
      prev=$arg
    done
    [ -n "$display" ] && { echo "$display ${auth:-}"; return 0; }
  done
  return 1
}
as_compositor() {  # sway's Xwayland lets in its own user only
  if [ "$session" = sway ] && [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
  else
    "$@"
  fi
}
xwayland_answers() {
  local found
  found=($(xwayland_of_session)) || return 1
  as_compositor env DISPLAY="${found[0]}" XAUTHORITY="${found[1]:-}" xhost +si:localuser:root >/dev/null || return 1
  DISPLAY=${found[0]} XAUTHORITY=${found[1]:-} xprop -root -len 0
}

if [ -n "${DISPLAY:-}" ]; then
  export QM_INPUT_DISPLAY="$DISPLAY" QM_INPUT_XAUTHORITY="${XAUTHORITY:-}"
  wait_for 10 "the outer display to answer" xprop -root -len 0
fi
# A nested compositor's screen: the size of the outer display, as a member's monitor has.
export MUTTER_DEBUG_DUMMY_MODE_SPECS=1920x1080
case "$session" in
  gnome)
    need gnome-shell
    # The extension the desktop's own packages ship, switched on for this session's user alone.
    ext=ubuntu-appindicators@ubuntu.com
    [ -d "/usr/share/gnome-shell/extensions/$ext" ] || fail "gnome needs gnome-shell-extension-appindicator"
    gsettings set org.gnome.shell enabled-extensions "['$ext']"
    gsettings set org.gnome.shell disable-user-extensions false
    export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
    # The shell asks logind on the system bus where the machine has logind's folders; a bus of
    # the session's own stands in for it, where nobody owns logind's name.
    if [ -d /run/systemd/seats ]; then
      system_bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
      pids+=($(sed -n 2p <<<"$system_bus"))
      export DBUS_SYSTEM_BUS_ADDRESS
      DBUS_SYSTEM_BUS_ADDRESS=$(sed -n 1p <<<"$system_bus")
    fi
    # The extension's own account of each item (registered, its name's owner, why it dropped
    # one) goes to the session's log, which a failing test prints.
    export G_MESSAGES_DEBUG=Ubuntu-AppIndicators
    start gnome-shell --nested --wayland
    unset G_MESSAGES_DEBUG
    wait_for 60 "GNOME Shell to host the status tray" on_bus org.kde.StatusNotifierWatcher
    ;;
  mutter)
    export XDG_SESSION_TYPE=wayland
    start mutter --nested --wayland
    ;;
  kwin)
    # kwin_wayland carries a file capability that this machine's sandbox refuses to grant on
    # exec; a copy without it runs the same.
    need kwin_wayland
    cp "$(command -v kwin_wayland)" "$QM_SANDBOX/kwin_wayland"
    export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KWIN_COMPOSE=Q
    start "$QM_SANDBOX/kwin_wayland" --x11-display "$DISPLAY" --xwayland --width 1920 --height 1080
    ;;
  sway)
    export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman XDG_SESSION_TYPE=wayland
    mkdir -p "$XDG_CONFIG_HOME/sway"
    cat >"$XDG_CONFIG_HOME/sway/config" <<'CONF'
output HEADLESS-1 resolution 1920x1080
xwayland force
CONF
    need sway
    if [ "$(id -u)" = 0 ]; then
      # sway refuses to start as root, so it runs as nobody, with a runtime folder of its own;
      # the tests' clients (root) reach its sockets all the same.
      compositor_runtime="$QM_SANDBOX/sway-runtime"
      mkdir -p "$compositor_runtime"
      chmod 700 "$compositor_runtime"
      chown nobody:nogroup "$compositor_runtime"
      chmod a+rx "$QM_SANDBOX" "$XDG_CONFIG_HOME" "$XDG_CONFIG_HOME/sway"
      start setpriv --reuid=nobody --regid=nogroup --clear-groups env XDG_RUNTIME_DIR="$compositor_runtime" \
        HOME="$compositor_runtime" sway --config "$XDG_CONFIG_HOME/sway/config"
    else
      start sway --config "$XDG_CONFIG_HOME/sway/config"
    fi
    ;;
esac
compositor_pid=${pids[-1]}
wait_for 60 "the $session compositor to open its Wayland socket" wayland_socket
export WAYLAND_DISPLAY
WAYLAND_DISPLAY=$(wayland_socket)
# Xwayland comes up with the session on each of these; programs for X11 need it.
wait_for 60 "the $session session's Xwayland to answer" xwayland_answers
found=($(xwayland_of_session))
export DISPLAY=${found[0]}
if [ -n "${found[1]:-}" ]; then export XAUTHORITY=${found[1]}; else unset XAUTHORITY; fi

case "$session" in
  sway)
    sway_socket() { compgen -G "$compositor_runtime/sway-ipc.*.sock"; }
    wait_for 30 "sway to open its command socket" sway_socket
    export SWAYSOCK
    SWAYSOCK=$(sway_socket)
    # A headless sway has no keyboard until a virtual one comes: one that stays (wtype holding it
    # while it waits) gives windows the keyboard focus before a test types with another.
    start wtype -s 3600000
    # Nor a pointer: one that stays lets its clients see clicks from sway's `seat … cursor`.
    [ -x "${QM_VIRTUAL_POINTER:-}" ] || fail "sway needs QM_VIRTUAL_POINTER, the test's virtual pointer"
    start "$QM_VIRTUAL_POINTER"
    wait_for 30 "the virtual pointer to come" grep -qx ready "$log"
    ;;
esac
case "$session" in
  kwin)
    export QT_QPA_PLATFORM=wayland
    start_plasma_tray
    ;;
  sway)
    mkdir -p "$XDG_CONFIG_HOME/waybar"
    cat >"$XDG_CONFIG_HOME/waybar/config" <<'CONF'
{ "position": "bottom", "height": 30, "modules-right": ["tray"], "tray": { "spacing": 4 } }
CONF
    start waybar
    wait_for 60 "waybar to host the status tray" on_bus org.kde.StatusNotifierWatcher
    ;;
esac

export QM_SESSION="$session" QM_SESSION_LOG="$log"
set +e
"$@"
