#!/usr/bin/env bash
# Sets up, builds and starts the agent. Without a display it runs under a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for step in scripts/prebuild.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
cmake --preset default >/dev/null
cmake --build --preset default --target quillmarsh-agent
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build/src/app/quillmarsh-agent "$@"
fi
exec build/src/app/quillmarsh-agent "$@"
