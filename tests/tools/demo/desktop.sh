#!/usr/bin/env bash
# The demo behind scripts/run.sh --demo: the agent against the mock service's made-up team
# (team.json beside this script) and the realtime service, in a throw-away HOME and XDG world
# with a private session bus and Secret Service of its own, so the member's own files and keyring
# are never used. It runs on the current display, or under a virtual one when there is none.
# Everything it starts ends when the agent ends.
#
#   desktop.sh BUILD_DIR [agent arguments]
#
# QM_DEMO_INFO=FILE         once the agent started, its pid and the demo's addresses go there as
#                           JSON: root, api_url, control_url, realtime_url, agent_pid
# QM_DEMO_MOVE_SECONDS=N    how often a teammate changes status or task (default 12)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The one plain-HTTP realtime address the agent's page policy admits.
realtime_port=3000

if [ "${QM_DEMO_INNER:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [agent arguments]" >&2; exit 2; }
  build=$(cd "$1" && pwd)
  shift
  for tool in src/app/quillmarsh-agent tests/tools/mock_service/quillmarsh-mock-service; do
    [ -x "$build/$tool" ] || { echo "demo: $build/$tool is not built" >&2; exit 1; }
  done
  # The display's cookie is found through HOME unless XAUTHORITY names it; HOME changes below.
  if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY="$HOME/.Xauthority"
  fi
  root=$(mktemp -d /tmp/qm-demo.XXXXXX)
  mkdir -p "$root"/{home,data,config,cache,runtime}
  chmod 700 "$root/runtime"
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
    QM_DEMO_INNER=1 QM_DEMO_ROOT="$root" QM_DEMO_BUILD="$build"
  # The agent reads idle time and the foreground window from X11; a Wayland socket would be
  # looked for in the new runtime folder anyway.
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  if [ -n "${DISPLAY:-}" ]; then
    world=(dbus-run-session -- "$0" "$@")
  else
    export QM_DEMO_VIRTUAL=1
    world=(xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" dbus-run-session -- "$0" "$@")
  fi
  # The demo's world is one process group of its own: a stop signal here ends all of it, and
  # nothing of it stays behind once the agent ended and the group's leaders returned.
  set -m
  "${world[@]}" </dev/null &
  group=$!
  set +m
  trap 'kill -TERM -- "-$group" 2>/dev/null' INT TERM HUP
  rc=0
  while :; do
    wait "$group" && rc=0 || rc=$?
    kill -0 "$group" 2>/dev/null || break
  done
  rm -rf "$root"
  exit "$rc"
fi

# Inside the private bus (and the virtual display).
build=$QM_DEMO_BUILD
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

eval "$(printf 'qm-demo' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
# The daemon claims its bus name after it returned; the agent's first lookup must find it.
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done

if [ "${QM_DEMO_VIRTUAL:-}" = 1 ] && command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  children+=($!)
  for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break
    sleep 0.1
  done
fi

coproc MOCK { exec "$build/tests/tools/mock_service/quillmarsh-mock-service" --demo "$here/team.json"; }
children+=("$MOCK_PID")
read -r -t 10 addresses <&"${MOCK[0]}" || { echo "demo: the demo service did not start" >&2; exit 1; }
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$addresses"; }
api_url=$(field base_url)
control_url=$(field control_url)
anon_key=$(field anon_key)

mkfifo "$QM_DEMO_ROOT/realtime.out"
node "$here/../realtime/realtime_service.mjs" --host 127.0.0.1 --port "$realtime_port" --upstream "$api_url" \
  --demo "$control_url" --move-seconds "${QM_DEMO_MOVE_SECONDS:-12}" >"$QM_DEMO_ROOT/realtime.out" &
children+=($!)
exec {realtime_out}<"$QM_DEMO_ROOT/realtime.out"
if ! read -r -t 15 ready <&"$realtime_out" || [ "$ready" != "listening $realtime_port" ]; then
  echo "demo: the realtime service could not listen on localhost:$realtime_port (is something else there?)" >&2
  exit 1
fi
realtime_url="http://localhost:$realtime_port"

export QUILLMARSH_API_URL="$api_url" QUILLMARSH_SUPABASE_URL="$realtime_url" \
  QUILLMARSH_SUPABASE_ANON_KEY="$anon_key"
"$build/src/app/quillmarsh-agent" "$@" &
agent=$!
if [ -n "${QM_DEMO_INFO:-}" ]; then
  printf '{"root":"%s","api_url":"%s","control_url":"%s","realtime_url":"%s","agent_pid":%d}\n' \
    "$QM_DEMO_ROOT" "$api_url" "$control_url" "$realtime_url" "$agent" >"$QM_DEMO_INFO.tmp"
  mv "$QM_DEMO_INFO.tmp" "$QM_DEMO_INFO"
fi
echo "demo: sign in as $(jq -r '.credentials.email + " with the password " + .credentials.password' "$here/team.json")"
rc=0
wait "$agent" || rc=$?
exit "$rc"
