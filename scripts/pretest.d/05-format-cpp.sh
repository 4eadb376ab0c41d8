#!/usr/bin/env bash
# The C++ sources as the project's .clang-format writes them, so that a reformat that was never
# run (or one that went wrong) fails the test command. One pinned version: versions differ in
# their output. Fix with: clang-format-16 -i <file>...
set -euo pipefail
cd "$(dirname "$0")/../.."

format=$(command -v clang-format-16 || true)
if [ -z "$format" ]; then
  echo "format-cpp: clang-format-16 not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
else
  mapfile -d '' files < <(find src tests bench -name '*.cpp' -print0 -o -name '*.h' -print0)
fi
if ! "$format" --style=file --dry-run --Werror "${files[@]}"; then
  echo "format-cpp: the files above differ from clang-format-16's output; run clang-format-16 -i on them" >&2
  exit 1
fi
echo "format-cpp: ${#files[@]} files as formatted"
