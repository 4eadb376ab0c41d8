# Sourced by the scripts that drive the real agent under the test desktop: the mock service with a
# signed-in member tracking a task among two teammates, the test tray host, and helpers. Needs
# $build (the build folder); leaves $work, $base, $control, on, ask, sign_in and start_agent.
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
# The stored token of an earlier installation moves into the keyring at start.
sign_in() {  # sign_in WIDGET_VISIBLE
  mkdir -p "$HOME/Library/Application Support/app.quillmarsh.agent" "$XDG_DATA_HOME/app.quillmarsh.agent"
  echo refresh-1 >"$HOME/Library/Application Support/app.quillmarsh.agent/refresh-token"
  printf '{"team_id":"team-1","widget_visible":%s}' "$1" >"$XDG_DATA_HOME/app.quillmarsh.agent/state.json"
}
start_agent() { "$build/src/app/quillmarsh-agent" >"$work/agent.log" 2>&1 & agent=$!; }
mkfifo "$work/host.in" "$work/host.out"
"$build/tests/e2e/quillmarsh-sni-watcher" <"$work/host.in" >"$work/host.out" &
exec {host_in}>"$work/host.in" {host_out}<"$work/host.out"
ask() { echo "$1" >&"$host_in"; read -r -u "$host_out" line; echo "$line"; }

