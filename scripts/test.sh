#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite twice, as a normal build and under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the concurrent modules' suites under
# ThreadSanitizer; the lock contracts of queue, engine and shell checked by
# clang's -Wthread-safety (compiled only, about 10 s on four cores); the
# fuzz targets, which share one minute (FUZZ_SECONDS); and the Debian
# package, built from a fresh release tree and checked (lintian, the
# validators, the unpacked programs). Every build but the package's treats a
# compiler warning as an error.
# `scripts/test.sh default` (or asan, tsan, threadsafety, fuzz, package)
# runs only those steps.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

steps=("$@")
((${#steps[@]})) || steps=(default package asan tsan threadsafety fuzz)
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

# Every phase says when it starts and how long the one before it took, so a
# CI log shows where the time goes (small machines are much slower).
started=$SECONDS
phase=""
mark() {
  local now=$SECONDS
  [ -z "$phase" ] || echo "== done: $phase in $((now - started)) s (total $now s, $(date -u +%H:%M:%S) UTC)"
  phase="$1"
  started=$now
  [ -z "$phase" ] || echo "== $phase"
}
trap 'rc=$?; ((rc == 0)) || [ -z "$phase" ] || echo "== failed: $phase after $((SECONDS - started)) s (exit $rc)"' EXIT

# A tree that is built once and thrown away (ZELVO_CI_BUILD=1, which
# .ci/run sets) is built as the sanitizer trees always are (the preset
# "oneshot": unity batches, line tables only); a developer's build/default
# keeps full debug information and file-by-file rebuilds.
default_preset=default
[ "${ZELVO_CI_BUILD:-}" != 1 ] || default_preset=ci-default

for s in "${steps[@]}"; do
  case "$s" in
    default|asan)
      mark "build: $s"
      configure=$s
      [ "$s" != default ] || configure=$default_preset
      cmake --preset "$configure" -DZELVO_WERROR=ON >/dev/null
      cmake --build --preset "$s" -j "$jobs"
      mark "test: $s"
      ctest --preset "$s" -j "$jobs"
      ;;
    tsan)
      mark "build: tsan (concurrent modules)"
      cmake --preset tsan -DZELVO_WERROR=ON >/dev/null
      cmake --build --preset tsan -j "$jobs" --target tsan_tests
      mark "test: tsan"
      ctest --preset tsan -j "$jobs" -L tsan
      ;;
    package)
      # A server address of its own, to see that the build setting is used.
      mark "package"
      deb=$(JOBS=$jobs scripts/package.sh -DZELVO_DEFAULT_SERVER_URL=https://zelvo.pakket.test | tail -n1)
      tests/package/check.sh "$deb" https://zelvo.pakket.test
      ;;
    threadsafety)
      mark "build: lock contracts (clang -Wthread-safety)"
      cmake --preset threadsafety -DZELVO_WERROR=ON >/dev/null
      cmake --build --preset threadsafety -j "$jobs"
      ;;
    fuzz)
      mark "fuzz"
      for f in fuzz/run.sh; do bash "$f" "${FUZZ_SECONDS:-60}"; done
      ;;
    *)
      echo "unknown step: $s" >&2
      exit 2
      ;;
  esac
done
mark ""
