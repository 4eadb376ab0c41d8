#!/usr/bin/env bash
# Installs the pages' npm packages exactly as the lockfile has them, once: node_modules remembers
# the lockfile it was installed from, and a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."

want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.qm-lockfile-sha256
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "npm: installing the pages' packages from package-lock.json"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
