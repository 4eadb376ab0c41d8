#!/usr/bin/env bash
# Screenshots of the agent's real windows, to compare painting with and without GL: the tray panel
# signed out and signed in, the widget tracking a task (its live dot), with its task panel and its
# team panel open. Run inside scripts/with-desktop.sh:
#   bench/nogl/screens.sh BUILD_DIR OUT_DIR [white|black] [--compositor]
# WEBKIT_DISABLE_COMPOSITING_MODE=0 in the environment shows the same states painted with GL.
set -euo pipefail
build=$1 out=$2 root=${3:-white}
mkdir -p "$out"
xsetroot -solid "$root"
if [ "${4:-}" = --compositor ]; then xcompmgr & comp=$!; sleep 0.5; fi

work=$(mktemp -d)
exec {mock_in}> >(exec "$build/tests/tools/mock_service/quillmarsh-mock-service" >"$work/mock.out" 2>/dev/null)
for _ in $(seq 100); do [ -s "$work/mock.out" ] && break; sleep 0.1; done
base=$(jq -r .base_url <"$work/mock.out") control=$(jq -r .control_url <"$work/mock.out")
on() { curl -s -X POST "$control/on" -d "$1" >/dev/null; }
later=$(date -u -d '+1 hour' +%FT%T.000Z)
mate() { printf '{"user_id":"%s","display_name":"%s","email":"%s@example.test","role":"member","status":"%s","manual_status":null,"away_reason":null,"last_seen_at":"%s","current":null}' "$@" "$later"; }
snapshot=$(printf '{"user":{"id":"u1","display_name":"Ana Lima","email":"ana@example.com"},"role":"member","team":{"id":"team-1","name":"Core","slug":"core"},"tasks":[],"current":{"provider":"jira","external_id":"10001","external_key":"QM-12","title":"Fix the login","url":null,"selected_at":"%s","paused_at":null,"active_seconds":0,"idle_seconds":0},"team_snapshot":[%s,%s,%s]}' \
  "$(date -u -d '-42 minutes' +%FT%T.000Z)" "$(mate u1 'Ana Lima' ana online)" "$(mate u2 'Ugo Mate' ugo online)" "$(mate u3 'Ida Roe' ida meeting)")
on '{"method":"POST","path":"/api/auth/device/refresh","json":{"access_token":"a1","expires_in":3600}}'
on '{"method":"POST","path":"/api/agent/heartbeat","json":{}}'
on "{\"method\":\"GET\",\"path\":\"/api/agent/bootstrap\",\"json\":$snapshot}"
on '{"method":"GET","path":"/api/agent/realtime-token","json":{"token":"rt","expires_at":4102444800}}'

export HOME=$work/home XDG_DATA_HOME=$work/data QUILLMARSH_API_URL=$base QUILLMARSH_SUPABASE_URL=$base
mkdir -p "$HOME"
mkfifo "$work/host.in" "$work/host.out"
"$build/tests/e2e/quillmarsh-sni-watcher" <"$work/host.in" >"$work/host.out" &
exec {host_in}>"$work/host.in" {host_out}<"$work/host.out"
ask() { echo "$1" >&"$host_in"; read -r -u "$host_out" line; echo "$line"; }

# What the screen shows where the window is (with a compositor, the blended result).
shot() {  # shot NAME WINDOW_ID
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(xdotool getwindowgeometry --shell "$2")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$1.png"
}
start_agent() { "$build/src/app/quillmarsh-agent" >"$work/agent.log" 2>&1 & agent=$!; }
wait_visible() { for _ in $(seq 150); do xdotool search --onlyvisible --pid "$agent" --name "$1" >/dev/null && return; sleep 0.1; done; }
web_processes() { pgrep -P "$agent" -c WebKitWebProces || true; }

# Signed out: the tray panel shows by itself.
start_agent
wait_visible Quillmarsh
sleep 3
shot tray-signed-out "$(xdotool search --onlyvisible --pid "$agent" --name Quillmarsh | tail -1)"
kill "$agent"; wait "$agent" || true

# Signed in (the stored token of an earlier installation moves into the keyring), widget shown.
mkdir -p "$HOME/Library/Application Support/app.quillmarsh.agent" "$XDG_DATA_HOME/app.quillmarsh.agent"
echo refresh-1 >"$HOME/Library/Application Support/app.quillmarsh.agent/refresh-token"
printf '{"team_id":"team-1","widget_visible":true}' >"$XDG_DATA_HOME/app.quillmarsh.agent/state.json"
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
