#!/usr/bin/env bash
# Where the agent wakes while signed in with both windows hidden: per thread, the CPU ticks over the
# window; per process and thread, the system calls made, and the files opened (what a timer run
# reads), from one strace of each process. Run inside scripts/with-desktop.sh:
#   bench/probes/idle_trace.sh BUILD_DIR OUT_DIR [SECONDS] [AGENT_BINARY|-] [--widget]
# With --widget the widget shows the tracked task (its clock and live dot) instead.
set -euo pipefail
build=$1 out=$2 seconds=${3:-120}
mkdir -p "$out"
source "$(dirname "$0")/../agent/desktop_agent.sh"
binary=${4:--}
[ "$binary" != - ] && start_agent() { "$binary" >"$work/agent.log" 2>&1 & agent=$!; }

# Per thread: thread id, process/thread name and user+system ticks.
ticks() {
  for p in "$agent" $(pgrep -P "$agent"); do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/stat" ] || continue
      printf '%s %s/%s %s\n' "${t##*/}" "$(cat /proc/"$p"/comm)" "$(tr ' ' _ <"$t/comm")" \
        "$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "$t/stat")"
    done
  done | sort
}

if [ "${5:-}" = --widget ]; then sign_in true; else sign_in false; fi
start_agent
sleep 20
ticks >"$work/t0"
pids=("$agent" $(pgrep -P "$agent"))
tracers=()
for p in "${pids[@]}"; do
  for t in /proc/"$p"/task/*; do echo "${t##*/} $(cat /proc/"$p"/comm)/$(tr ' ' _ <"$t/comm")"; done
done >"$work/tids"
for p in "${pids[@]}"; do
  timeout "$seconds" strace -f -qq -tt -e signal=none -p "$p" -o "$out/strace-$(tr -c 'A-Za-z0-9\n' _ </proc/"$p"/comm)-$p.txt" &
  tracers+=($!)
done
sleep "$seconds"
wait "${tracers[@]}" || true
ticks >"$work/t1"
# Threads that came and went in between (a collector's helpers) show only in the strace counts.
join -j1 "$work/t0" "$work/t1" | awk '$5 - $3 > 0 { printf "%-8s %-40s %5d ticks\n", $1, $2, $5 - $3 }' |
  sort -k3 -nr >"$out/ticks.txt"
cat "$out/ticks.txt"
echo "== system calls per thread"
cat "$out"/strace-*.txt | awk 'NR == FNR { name[$1] = $2; next } { n[name[$1] ? name[$1] : $1]++ }
  END { for (t in n) printf "%-40s %6d\n", t, n[t] }' "$work/tids" - | sort -k2 -nr | head -20
for f in "$out"/strace-*.txt; do
  echo "== $(basename "$f"): calls by name, then files opened"
  sed -nE 's/^[0-9]+ +[0-9:.]+ ([a-z_0-9]+)\(.*/\1/p' "$f" | sort | uniq -c | sort -nr | head -12
  sed -nE 's/.*openat\([^"]*"([^"]*)".*/\1/p' "$f" | sort | uniq -c | sort -nr | head -8
done
kill "$agent"; wait "$agent" || true
rm -rf "$work"
