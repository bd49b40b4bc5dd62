#!/usr/bin/env bash
# Builds the release preset (with benchmarks) and measures chunk sealing
# against OpenSSL's AES-256-GCM called directly, printing the ratio.
# BUILD_DIR chooses the build folder; extra arguments go to the benchmark.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${BUILD_DIR:-build/bench-kistcrypto}"
cmake --preset release -B "$build" -DZELVO_ONLY="base;kistcrypto;bench" >/dev/null
cmake --build "$build" --target kistcrypto_bench -j "$(nproc)"
"$build/bench/kistcrypto/kistcrypto_bench" \
  --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=false "$@"
