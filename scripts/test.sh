#!/usr/bin/env bash
# Sets up, builds the normal and the sanitizer configuration, and runs the whole suite on both
# inside a throw-away desktop (display, session bus, Secret Service).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for step in scripts/prebuild.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
for step in scripts/pretest.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
exec scripts/with-desktop.sh bash -c 'ctest --preset default && ctest --preset asan'
