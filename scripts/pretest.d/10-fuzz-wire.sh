#!/usr/bin/env bash
# Builds the wire reader's libFuzzer target with clang and runs it for a bounded time under
# AddressSanitizer and UndefinedBehaviorSanitizer; a crash, leak or hang fails the test command.
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "fuzz-wire: clang++-16 not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
build=build-fuzz
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target wire_fuzz

corpus="$build/corpus"
mkdir -p "$corpus"
seconds=${QM_FUZZ_SECONDS:-60}
echo "fuzz-wire: running for ${seconds}s"
"$build/wire_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$build/" "$corpus" tests/fuzz/corpus 2>"$build/fuzz.log" || {
  tail -n 60 "$build/fuzz.log" >&2
  echo "fuzz-wire: the fuzzer found a failing input (see $build/crash-* and $build/fuzz.log)" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$build/fuzz.log" || true
