#!/usr/bin/env bash
# Runs a command with a compositing manager on the test display, as most desktops have one: the
# agent's windows then get a see-through visual (the tests check they did).
set -euo pipefail
# A backdrop in one colour (QM_ROOT_COLOUR), set before the compositor starts, so that its first
# picture of the desktop already has it.
if [ -n "${QM_ROOT_COLOUR:-}" ]; then
  "$QM_BINARY_DIR/tests/tools/root_colour/root_colour" "$QM_ROOT_COLOUR"
fi
xcompmgr >/dev/null 2>&1 &
compositor=$!
trap 'kill "$compositor" 2>/dev/null || true' EXIT
export QM_COMPOSITED=1
"$@"
