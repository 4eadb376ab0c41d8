#!/usr/bin/env bash
# Sets up, builds and starts the agent. Without a display it runs under a virtual one.
#   --demo      against a local demo service with a made-up team, in a throw-away home with a
#               keyring of its own (tests/tools/demo/desktop.sh)
#   --no-build  skips the set-up and the build and starts what was built before, from
#               QM_BINARY_DIR (default build)
# Further arguments go to the agent.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --demo) demo=1 ;;
    --no-build) build=0 ;;
    *) break ;;
  esac
  shift
done

bin=build
if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  bash scripts/prebuild.sh
  cmake --preset default >/dev/null
  targets=(quillmarsh-agent)
  [ "$demo" = 1 ] && targets+=(quillmarsh-mock-service)
  cmake --build --preset default --target "${targets[@]}"
else
  bin=${QM_BINARY_DIR:-build}
fi

if [ "$demo" = 1 ]; then
  exec tests/tools/demo/desktop.sh "$bin" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$bin/src/app/quillmarsh-agent" "$@"
fi
exec "$bin/src/app/quillmarsh-agent" "$@"
