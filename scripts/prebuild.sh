#!/usr/bin/env bash
# What the native build needs before it is configured, each step of scripts/prebuild.d in order
# (each does nothing when its result is current): the pages' npm packages, the sentry bridge's
# page script. The pages themselves are a step of the native build.
set -euo pipefail
cd "$(dirname "$0")/.."

for step in scripts/prebuild.d/*.sh; do
  if [ -e "$step" ]; then bash "$step"; fi
done
