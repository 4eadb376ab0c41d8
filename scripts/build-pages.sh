#!/usr/bin/env bash
# Builds the pages into webview/dist, which the native build embeds; the build runs it, with the
# files and folders the pages are made from as arguments (src/shell/CMakeLists.txt lists them).
# Skipped while webview/dist is newer than every one of them, so that a second build folder does
# not build the pages again.
#
#   scripts/build-pages.sh <input>...
set -euo pipefail
cd "$(dirname "$0")/.."

out=webview/dist/index.html
if [ $# -eq 0 ]; then
  echo "build-pages: name the pages' inputs" >&2
  exit 2
fi
if [ -s "$out" ] && [ -z "$(find "$@" -newer "$out" -print -quit)" ]; then
  exit 0
fi
if [ ! -x node_modules/.bin/vite ]; then
  echo "build-pages: the pages' packages are not installed; run scripts/prebuild.sh" >&2
  exit 1
fi
npm run --silent build -w webview -- --logLevel warn
# The build's own timestamp marks it as newer than its inputs.
touch "$out"
