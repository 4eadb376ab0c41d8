#!/usr/bin/env bash
# Bundles the page script of the sentry bridge (the browser SDK and its forwarding) into one
# self-contained file. Cached: nothing happens while the bundle is newer than its inputs. Its
# packages come from the workspace install (10-npm-install.sh).
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../src/reporting/page" && pwd)
out="$dir/dist/sentry-page.js"
cd "$dir"

inputs=(package.json src ../../../package-lock.json)
if [ -s "$out" ] && [ -z "$(find "${inputs[@]}" -newer "$out" -print -quit)" ]; then
  exit 0
fi

tmp="$out.tmp.$$"
mkdir -p dist
../../../node_modules/.bin/esbuild src/bridge.js --bundle --format=iife --target=es2020 --minify --legal-comments=none \
  --log-level=warning --outfile="$tmp"
count=$(grep -o "__DEBUG__" "$tmp" | wc -l)
if [ "$count" -ne 1 ]; then
  echo "reporting-page: the bundle holds the debug placeholder $count times, not once" >&2
  rm -f "$tmp"
  exit 1
fi
mv -f "$tmp" "$out"
