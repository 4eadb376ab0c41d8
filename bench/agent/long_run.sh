#!/usr/bin/env bash
# A day-long run of the agent as a member leaves it: signed in, the widget shown with a tracked task
# and its team panel open, one teammate's presence change a second on the team channel, under a
# compositor (xcompmgr), against the mock service. Every 60 s it writes the RSS, PSS and CPU of each
# process of the agent's tree to DIR/samples.csv, the agent's visible windows, the channel's
# joins, the changes sent and the heartbeats so far to DIR/status.csv, and the time of each
# heartbeat the service took (from the agent's audit log) to DIR/heartbeats.csv. Nothing is sped
# up: the agent's own timers run at their pace.
#
#   bench/agent/long_run.sh --hours H --out DIR [--build BUILD_DIR] [--rate N] [--under 'CMD ARGS']
#                         starts it, detached; --rate sets the presence changes a second (1 unless
#                         told), so growth per change shows sooner; --under runs the agent under a
#                         tool, e.g. --under 'heaptrack -o DIR/heap'
#   bench/agent/long_run.sh [--after H] --report DIR                  the heartbeats taken against
#                         those due (one per 20 s) and every gap over 25 s; per process: RSS, PSS
#                         and its anonymous part at H hours (1 unless told) and at the end, and
#                         slopes after H
#
# The binaries it needs are copied into DIR/bin first, so rebuilding BUILD_DIR does not change the
# run. It runs in a network namespace of its own: the team channel must be on localhost:3000 (the
# one plain-HTTP realtime address the pages admit), and there it leaves the machine's port alone.
set -euo pipefail

report_beats() {  # report_beats DIR
  # One is due every 20 s from the first on, until the last sample; a gap over 25 s is one the
  # team sees (its rows age after that).
  local last
  last=$(tail -n 1 "$1/status.csv" | cut -d, -f1)
  [ -s "$1/heartbeats.csv" ] && [ "$last" != utc ] || { echo "heartbeats: none recorded yet"; return 0; }
  awk -v end="$(date -u -d "$last" +%s)" -v started="$(cat "$1/started")" 'NR == 1 { next }
    { t = $1; n++; if (n == 1) first = t
      else { gap = t - prev; if (gap > longest) longest = gap
             if (gap > 25) { over++; if (over <= 20) list = list sprintf("\n  %s  %d s", strftime("%FT%TZ", prev, 1), gap) } }
      prev = t }
    END {
      if (prev > end) end = prev
      due = int((end - first) / 20) + 1
      printf "heartbeats: %d taken of %d due (one per 20 s from the first, %d s after the start, to %s); ",
        n, due, first - started, strftime("%FT%TZ", end, 1)
      printf "longest gap %d s, %d gap(s) over 25 s", longest, over
      if (end - prev > 25) printf "; none for the last %d s", end - prev
      printf "%s\n", list
    }' "$1/heartbeats.csv"
}

report() {  # report DIR AFTER_HOURS
  report_beats "$1"
  # PSS moves with whatever else maps the same libraries; its anonymous part (a leak's) does not.
  awk -F, -v after="$2" 'NR == 1 { next }
    { key = $4 " " $3; t = $2 / 3600; v[1] = $5 / 1024; v[2] = $6 / 1024; v[3] = $7 / 1024
      if (!(key in first)) { first[key] = t; order[++n] = key }
      last[key] = t
      for (j = 1; j <= 3; j++) end_v[key, j] = v[j]
      if (t >= after) {
        if (!((key, 1) in at_h)) for (j = 1; j <= 3; j++) at_h[key, j] = v[j]
        c[key]++; st[key] += t; stt[key] += t * t
        for (j = 1; j <= 3; j++) { sv[key, j] += v[j]; stv[key, j] += t * v[j] }
      }
      end = t }
    END {
      printf "run length %.2f h; slopes by least squares over the samples after %g h\n", end, after
      printf "%-24s %9s  %-16s%-16s%-16s %s\n", "process pid", "seen h", "RSS " after " h>end",
        "PSS " after " h>end", "anon " after " h>end", "slope MB/h: RSS, PSS, anon"
      for (i = 1; i <= n; i++) {
        k = order[i]
        printf "%-24s %4.2f-%4.2f", k, first[k], last[k]
        if (c[k] < 2) { printf "   (fewer than 2 samples after %g h)\n", after; continue }
        d = c[k] * stt[k] - st[k] * st[k]
        for (j = 1; j <= 3; j++) printf "  %6.1f>%6.1f ", at_h[k, j], end_v[k, j]
        for (j = 1; j <= 3; j++) printf "  %+6.2f", (c[k] * stv[k, j] - st[k] * sv[k, j]) / d
        printf "\n"
      }
    }' "$1/samples.csv"
}

hours='' out='' build=$(cd "$(dirname "$0")/../.." && pwd)/build inner='' rate=1 under='' after=1
while [ $# -gt 0 ]; do
  case $1 in
    --hours) hours=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --report) report "$2" "$after"; exit ;;
    --rate) rate=$2; shift 2 ;;
    --under) under=$2; shift 2 ;;
    --inner) inner=$2; shift 2 ;;  # the source folder, once inside the namespace and the desktop
    *) echo "long_run: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$hours" ] && [ -n "$out" ] || { echo "usage: long_run.sh --hours H --out DIR [--build BUILD_DIR] | [--after H] --report DIR" >&2; exit 2; }

if [ -z "$inner" ]; then
  src=$(cd "$(dirname "$0")/../.." && pwd)
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  [ -e "$out/samples.csv" ] && { echo "long_run: $out already holds a run" >&2; exit 2; }
  # The layout desktop_agent.sh expects of a build folder, and the scripts (bash reads a script as
  # it runs, so an edited checkout would change a running one).
  for f in src/app/quillmarsh-agent src/app/quillmarsh-crash-reporter \
    tests/tools/mock_service/quillmarsh-mock-service tests/e2e/quillmarsh-sni-watcher; do
    install -D "$build/$f" "$out/bin/$f"
  done
  # The web processes' module, in builds that have one.
  module=src/lib/quillmarsh/web-process/libqm_web_process.so
  [ ! -e "$build/$module" ] || install -D "$build/$module" "$out/bin/$module"
  install -D -t "$out/bin/scripts" "$src/bench/agent/long_run.sh" "$src/bench/agent/desktop_agent.sh" \
    "$src/scripts/with-desktop.sh"
  if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  setsid nohup "${ns[@]}" bash -c 'ip link set lo up && exec "$@"' - "$out/bin/scripts/with-desktop.sh" \
    "$out/bin/scripts/long_run.sh" --hours "$hours" --out "$out" --build "$out/bin" --rate "$rate" --under "$under" --inner "$src" \
    >"$out/run.log" 2>&1 </dev/null &
  echo "long_run: started (process $!); samples in $out/samples.csv, log in $out/run.log"
  exit 0
fi

# Inside the namespace and the test desktop.
src=$inner
end=$(($(date +%s) + $(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')))
xcompmgr >/dev/null 2>&1 &
compositor=$!
source "$(dirname "$0")/desktop_agent.sh"
coproc channel { exec node "$src/bench/agent/team_traffic.mjs"; }
read -r line <&"${channel[0]}"
[ "$line" = listening ] || { echo "long_run: the team channel did not start: $line" >&2; exit 1; }
chan() { echo "$1" >&"${channel[1]}"; read -r line <&"${channel[0]}"; echo "$line"; }
export QUILLMARSH_SUPABASE_URL=http://localhost:3000 QUILLMARSH_SUPABASE_ANON_KEY=anon-long-run
on '{"method":"GET","path":"/api/agent/realtime-token","json":{"token":"rt","expires_at":4102444800,"user_id":"u1","team_id":"team-1"}}'
sign_in true
date +%s >"$out/started"
# shellcheck disable=SC2086  # the tool's words split as typed
$under "$build/src/app/quillmarsh-agent" >"$out/agent.log" 2>&1 &
agent=$! app=$!  # the tree sampled, and the agent itself (a child of the tool, when under one)
if [ -n "$under" ]; then
  for _ in $(seq 300); do
    # A tool that execs the agent (env, nice) leaves it at the same process.
    if [ "$(cat /proc/"$agent"/comm 2>/dev/null)" = quillmarsh-agen ]; then app=$agent; break; fi
    app=$(pgrep -P "$agent" -x quillmarsh-agen || true)
    [ -n "$app" ] && break
    sleep 0.1
  done
  [ -n "$app" ] || app=$agent
fi
trap 'kill "$app" 2>/dev/null; wait "$agent" 2>/dev/null; kill "$compositor" 2>/dev/null; rm -rf "$work"' EXIT

visible() { xdotool search --onlyvisible --pid "$app" --name . 2>/dev/null || true; }
for _ in $(seq 300); do [ -n "$(visible)" ] && break; sleep 0.2; done
sleep 6
# The widget's team panel opens from its bar, where the benchmark clicks it.
widget=$(visible | head -1)
width=$(xdotool getwindowgeometry --shell "$widget" | sed -n 's/^WIDTH=//p')
xdotool mousemove --window "$widget" $((width - 62)) 21 click 1 mousemove 0 0  # no tooltip left up
for _ in $(seq 100); do [ "$(chan joined)" -ge 1 ] && break; sleep 0.2; done
echo "long_run: team channel joined by $(chan joined) connection(s)"
chan "rate $rate 2" >/dev/null  # u2 and u3, the snapshot's teammates

tree() {  # the agent and its descendants
  ps -e -o pid=,ppid= | awk -v root="$1" '{ up[$1] = $2 } END { want[root] = 1; print root
    do { more = 0; for (p in up) if (!(p in want) && (up[p] in want)) { want[p] = 1; print p; more = 1 } } while (more) }'
}
# Each heartbeat the service took is a "heartbeat_sent" row of the audit log, stamped to the second;
# the rows are copied as they come, so a log that is trimmed or set aside loses none of them.
audit=$XDG_DATA_HOME/app.quillmarsh.agent/audit.sqlite beats_seen=0
echo unix_s >"$out/heartbeats.csv"
copy_beats() {
  [ -r "$audit" ] || return 0
  local rows
  rows=$(sqlite3 -cmd '.timeout 5000' "$audit" "SELECT id, strftime('%s', created_at) FROM events
    WHERE event_type = 'heartbeat_sent' AND id > $beats_seen ORDER BY id" 2>/dev/null) || return 0
  [ -n "$rows" ] || return 0
  cut -d'|' -f2 <<<"$rows" >>"$out/heartbeats.csv"
  beats_seen=$(tail -n 1 <<<"$rows" | cut -d'|' -f1)
}
tick=$(getconf CLK_TCK)
echo utc,elapsed_s,pid,process,rss_kb,pss_kb,pss_anon_kb,threads,cpu_s >"$out/samples.csv"
echo utc,elapsed_s,windows_visible,channel_joined,changes_sent,heartbeats >"$out/status.csv"
start=$(date +%s)
while kill -0 "$app" 2>/dev/null && [ "$(date +%s)" -lt "$end" ]; do
  now=$(date +%s) utc=$(date -u +%FT%TZ)
  for p in $(tree "$agent"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    awk -v utc="$utc" -v el=$((now - start)) -v pid="$p" -v name="$(cat /proc/"$p"/comm)" -v tick="$tick" \
      -v threads="$(ls /proc/"$p"/task | wc -l)" -v cpu="$(sed 's/.*) //' /proc/"$p"/stat | cut -d' ' -f12,13)" \
      '/^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 } /^Pss_Anon:/ { anon = $2 }
       END { split(cpu, c, " "); printf "%s,%d,%d,%s,%d,%d,%d,%d,%.2f\n", utc, el, pid, name, rss, pss, anon,
             threads, (c[1] + c[2]) / tick }' /proc/"$p"/smaps_rollup
  done >>"$out/samples.csv"
  copy_beats
  echo "$utc,$((now - start)),$(visible | wc -l),$(chan joined),$(chan sent),$(curl -s "$control/requests?path=/api/agent/heartbeat" | jq length)" >>"$out/status.csv"
  sleep $((60 - ($(date +%s) - now) % 60))
done
kill -0 "$app" 2>/dev/null || echo "long_run: the agent ended before the run did" >&2
chan "rate 0 0" >/dev/null
report "$out" "$after"
