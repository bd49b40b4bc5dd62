#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite twice, as a normal build and under AddressSanitizer and
# UndefinedBehaviorSanitizer. Pass preset names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

presets=("$@")
((${#presets[@]})) || presets=(default asan)
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for p in "${presets[@]}"; do
  echo "== build: $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "== test: $p"
  ctest --preset "$p" -j "$jobs"
done
