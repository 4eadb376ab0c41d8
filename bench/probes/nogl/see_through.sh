#!/usr/bin/env bash
# A see-through window under xcompmgr painted each way WebKit offers here: with GL, without it
# (with and without the window cleared first), with the shared-memory renderer, with Skia's CPU
# painting, with no GPU painting threads, with the process-wide no-compositing switch. For each:
# the tree's PSS, its threads and the web process's, and three screenshots 0.45 s apart (more than
# one box on a screenshot: frames blend). Run inside scripts/with-desktop.sh:
#   bench/probes/nogl/see_through.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
mkdir -p "$out"
probe() {  # probe NAME ARGS ENV...
  local name=$1 args=$2 pid pss=0 threads=0 web=0 k t X Y WIDTH HEIGHT WINDOW SCREEN
  shift 2
  xcompmgr & local comp=$!
  sleep 0.5
  env "$@" "$build/bench/see_through_probe" $args & pid=$!
  for _ in $(seq 100); do xdotool search --onlyvisible --pid "$pid" --name see-through >/dev/null && break; sleep 0.1; done
  sleep 4
  eval "$(xdotool getwindowgeometry --shell "$(xdotool search --onlyvisible --pid "$pid" --name see-through | head -1)")"
  for k in 1 2 3; do
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$name-$k.png"
    sleep 0.45
  done
  for c in $pid $(pgrep -P "$pid"); do
    k=$(awk '/^Pss:/{print $2}' "/proc/$c/smaps_rollup") t=$(ls "/proc/$c/task" | wc -l)
    pss=$((pss + k)) threads=$((threads + t))
    [ "$(cat "/proc/$c/comm")" = WebKitWebProces ] && web=$((web + t))
  done
  echo "$name: PSS $((pss / 1024)) MB, threads $threads (web process $web)"
  kill "$pid" "$comp"
  wait "$pid" "$comp" 2>/dev/null || true
}
probe gl "" QM_PROBE=1
probe nogl nogl QM_PROBE=1
probe nogl-cleared "nogl clear" QM_PROBE=1
probe shm "" WEBKIT_DMABUF_RENDERER_FORCE_SHM=1
probe skia-cpu "" WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
probe no-gpu-threads "" WEBKIT_SKIA_GPU_PAINTING_THREADS=0
probe no-compositing "" WEBKIT_DISABLE_COMPOSITING_MODE=1
