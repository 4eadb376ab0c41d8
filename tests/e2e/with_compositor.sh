#!/usr/bin/env bash
# Runs a command with a compositing manager on the test display, as most desktops have one: the
# agent's windows then get a see-through visual (the tests check they did).
set -euo pipefail
xcompmgr >/dev/null 2>&1 &
compositor=$!
trap 'kill "$compositor" 2>/dev/null || true' EXIT
export QM_COMPOSITED=1
"$@"
