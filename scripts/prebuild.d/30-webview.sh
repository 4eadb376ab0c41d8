#!/usr/bin/env bash
# Builds the pages into webview/dist, which the native build embeds. Skipped while the build is
# newer than every input.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=webview/dist/index.html
inputs=(webview/src webview/public webview/index.html webview/vite.config.ts webview/svelte.config.js
  webview/package.json packages/i18n/src package-lock.json)
if [ -s "$out" ] && [ -z "$(find "${inputs[@]}" -newer "$out" -print -quit)" ]; then
  exit 0
fi
npm run --silent build -w webview -- --logLevel warn
# The build's own timestamp marks it as newer than its inputs.
touch "$out"
