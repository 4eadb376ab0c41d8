#!/usr/bin/env bash
# Screenshots of the agent's real windows, to compare painting with and without GL: the tray panel
# signed out and signed in, the widget tracking a task (its live dot), with its task panel and its
# team panel open. Run inside scripts/with-desktop.sh:
#   bench/probes/nogl/screens.sh BUILD_DIR OUT_DIR [white|black] [--compositor|--picom|-] [AGENT_BINARY]
# Opaque windows (no compositor) paint without GL, see-through ones with it (under xcompmgr, or
# picom's xrender backend); an earlier build as AGENT_BINARY shows the same states as it painted them.
set -euo pipefail
build=$1 out=$2 root=${3:-white}
mkdir -p "$out"
"$build/tests/tools/root_colour/root_colour" "$root"
case ${4:-} in
  --compositor) xcompmgr & comp=$! ;;
  --picom) picom --backend xrender --config /dev/null >/dev/null 2>&1 & comp=$! ;;
esac
sleep 0.5

source "$(dirname "$0")/../../agent/desktop_agent.sh"
binary=${5:-}
[ -n "$binary" ] && start_agent() { "$binary" >"$work/agent.log" 2>&1 & agent=$!; }

# What the screen shows where the window is (with a compositor, the blended result).
shot() {  # shot NAME WINDOW_ID
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(xdotool getwindowgeometry --shell "$2")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$1.png"
}
wait_visible() { for _ in $(seq 150); do xdotool search --onlyvisible --pid "$agent" --name "$1" >/dev/null && return; sleep 0.1; done; }
web_processes() { pgrep -P "$agent" -c WebKitWebProces || true; }

# Signed out: the tray panel shows by itself.
start_agent
wait_visible Quillmarsh
sleep 3
shot tray-signed-out "$(xdotool search --onlyvisible --pid "$agent" --name Quillmarsh | tail -1)"
kill "$agent"; wait "$agent" || true

# Signed in, widget shown.
sign_in true
start_agent
wait_visible .
for _ in $(seq 50); do item=$(ask '{"cmd":"item"}'); [ "$(jq -r .item <<<"$item")" != "" ] && break; sleep 0.1; done
sleep 4
widget=$(xdotool search --onlyvisible --pid "$agent" --name . | head -1)
shot widget-tracking-a "$widget"
sleep 1
shot widget-tracking-b "$widget"
eval "$(xdotool getwindowgeometry --shell "$widget")"
xdotool mousemove --window "$widget" $((WIDTH * 45 / 100)) 21 click 1
sleep 2
shot widget-task-panel "$widget"
xdotool mousemove --window "$widget" $((WIDTH * 45 / 100)) 21 click 1
sleep 2
shot widget-panel-closed "$widget"
xdotool mousemove --window "$widget" $((WIDTH - 62)) 21 click 1
sleep 2
shot widget-team-panel "$widget"
ask '{"cmd":"activate","x":1800,"y":1060}' >/dev/null
sleep 3
tray=$(xdotool search --onlyvisible --pid "$agent" --name Quillmarsh | grep -v "^$widget$" | tail -1)
[ -n "$tray" ] && shot tray-signed-in "$tray"
import -window root "$out/screen.png"
echo "web processes still running: $(web_processes)"
grep -i 'terminated\|crash' "$work/agent.log" || true
kill "$agent"; wait "$agent" || true
[ -n "${comp:-}" ] && kill "$comp"
rm -rf "$work"
