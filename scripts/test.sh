#!/usr/bin/env bash
# Sets up, checks the C++ formatting and fuzzes the wire reader first (scripts/pretest.d: neither
# needs the two builds, and a format slip fails at once), builds the normal and the sanitizer
# configuration, and runs the whole suite on both inside a throw-away desktop (display, session
# bus, Secret Service).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/prebuild.sh
for step in scripts/pretest.d/*.sh; do
  if [ -e "$step" ]; then bash "$step"; fi
done
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
exec scripts/with-desktop.sh bash -c 'ctest --preset default && ctest --preset asan'
