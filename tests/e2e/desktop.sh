#!/usr/bin/env bash
# Runs a command on a display of its own under one of the desktops members use: its window
# manager (with its compositor where it has one) and the desktop's own panel as the real
# StatusNotifier host (plasmashell beside kwin, mate-panel beside marco, lxqt-panel, Cinnamon's
# status applet; xfce4-panel with a status tray elsewhere), on the command's session bus. A desktop
# that cannot start fails the run: a missing window manager or tray host is a broken test machine,
# not a test to skip.
#   desktop.sh openbox|openbox-picom|xfwm4|marco|kwin|mutter|lxqt|cinnamon COMMAND...
# The command learns the host in QM_TRAY_HOST.
# Extra environment for the tray host and the agent (GDK_SCALE, GDK_DPI_SCALE) is passed through.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session_lib.sh"

desktop=${1:?desktop name}
shift
if [ "${QM_DESKTOP_DISPLAY:-}" != 1 ]; then
  export QM_DESKTOP_DISPLAY=1
  rc=0
  on_virtual_display "$here/private_session.sh" "$0" "$desktop" "$@" || rc=$?
  exit $rc
fi

run_name=$desktop
log=$(mktemp /tmp/qm-desktop-log.XXXXXX)
config=$(mktemp -d /tmp/qm-desktop-config.XXXXXX)
cleanup() {
  stop_started
  rm -rf "$config" "$log"
}
trap cleanup EXIT
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }

# The desktops' own settings stay out of the machine's: the panel's xfconf store among them.
export XDG_CONFIG_HOME="$config"
# One panel at the bottom holding only the status tray, sized to its content; its place is in
# the panel's own pixels, so it is on the screen at a scale of 2 too.
mkdir -p "$config/xfce4/xfconf/xfce-perchannel-xml"
cat >"$config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=0;x=800;y=1070"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="length" type="uint" value="1"/>
      <property name="length-adjust" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
# The settings store (xfwm4's and the panel's) would be started by the bus with the bus's own
# environment; started here, it reads the folder above.
start /usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd
wait_for 10 "the settings store to start" on_bus org.xfce.Xfconf
# The display answers before any client of it starts: a client started the moment the server
# said it was ready has been seen to find no display on a loaded machine.
wait_for 10 "the display to answer" xprop -root -len 0
wm=() compositor=() host=xfce4-panel
case "$desktop" in
  openbox) wm=(openbox) ;;
  openbox-picom) wm=(openbox); compositor=(picom --backend xrender) ;;
  xfwm4) wm=(xfwm4 --compositor=on) ;;
  # marco reads its schemas from the MATE settings daemon's package and stops without them.
  marco) wm=(marco --composite --replace); host=mate-panel ;;
  # OpenGL on llvmpipe; KWin's XRender mode drops the alpha of every window.
  kwin) export KWIN_COMPOSE=O2; wm=(kwin_x11 --replace); host=plasmashell ;;
  mutter) wm=(mutter --x11 --replace) ;;
  lxqt) wm=(openbox); host=lxqt-panel ;;
  # Cinnamon's shell is its window manager (muffin, compositing on llvmpipe) and its panel in one,
  # with its default layout, one panel along the bottom with the status applet in it, less the
  # printers applet: it needs a system bus, which the test machine has not, and its failure to
  # load becomes a notification whose icon then appears in the panel and moves the agent's.
  # Settings in a file of the run's own; the applets' own under the run's folder.
  cinnamon)
    need cinnamon
    export XDG_CURRENT_DESKTOP=X-Cinnamon
    mkdir -p "$config/glib-2.0/settings"
    applets=$(GSETTINGS_BACKEND=memory gsettings get org.cinnamon enabled-applets |
      sed "s/, 'panel1:right:[0-9]*:printers@cinnamon.org'//")
    printf '%s\n' '[org/cinnamon]' "enabled-applets=$applets" >"$config/glib-2.0/settings/keyfile"
    wm=(env GSETTINGS_BACKEND=keyfile HOME="$config" cinnamon --replace); host=cinnamon
    ;;
  *) fail "unknown desktop $desktop" ;;
esac
# A window manager that ends before it took the screen is started again, twice at most: what is
# tested is the agent's windows under it, not its own start.
wm_settled() { wm_running || ! kill -0 "${pids[-1]}" 2>/dev/null; }
for attempt in 1 2 3; do
  start "${wm[@]}"
  wait_for 30 "the window manager of $desktop to start" wm_settled
  wm_running && break
  echo "desktop.sh: ${wm[0]} ended before it took the screen (attempt $attempt)" >>"$log"
  [ "$attempt" = 3 ] && fail "the window manager of $desktop ended before it took the screen, three times"
  sleep 1
done
if [ ${#compositor[@]} -gt 0 ]; then start "${compositor[@]}"; fi

case "$host" in
  xfce4-panel) start xfce4-panel --disable-wm-check ;;
  # Its default layout, a panel along the top (with the notification area) and one along the
  # bottom, from settings kept in memory; the applets it starts through the bus read the same.
  mate-panel)
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.UpdateActivationEnvironment \
      "{'XDG_CONFIG_HOME': '$config', 'GSETTINGS_BACKEND': 'memory'}" >/dev/null
    GSETTINGS_BACKEND=memory start mate-panel
    ;;
  # One 40-pixel panel along the bottom holding the status notifier, which reserves its space.
  lxqt-panel)
    mkdir -p "$config/lxqt"
    printf '%s\n' panels=panel1 '' '[panel1]' plugins=statusnotifier position=Bottom panelSize=40 desktop=0 \
      '' '[statusnotifier]' type=statusnotifier >"$config/lxqt/panel.conf"
    start lxqt-panel
    ;;
  plasmashell) start_plasma_tray ;;
  # The status applet shows what XApp's StatusNotifier watcher hands it, and starts the watcher
  # itself (libxapp's icon monitor does). The watcher registers as the items' host whether
  # anything shows them, so the applet is waited for first.
  cinnamon)
    need /usr/libexec/xapps/sn-watcher/xapp-sn-watcher
    wait_for 60 "Cinnamon's status applet to start" on_bus org.x.StatusIconMonitor.cinnamon_0
    # An applet that fails to load is told in a notification, whose icon would move the agent's.
    wait_for 60 "Cinnamon's applets to load" grep -q 'AppletManager started' "$log"
    if grep -q 'Could not create applet object' "$log"; then
      fail "an applet of Cinnamon's panel did not load"
    fi
    ;;
esac
wait_for 60 "$host to host the status tray" host_registered

export QM_DESKTOP="$desktop" QM_TRAY_HOST="$host"
set +e
"$@"
