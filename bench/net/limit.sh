#!/usr/bin/env bash
# Builds the release preset (with benchmarks) and measures the upload
# limit: 64 MiB at 8 MiB/s (predicted 8 s), two uploads sharing that limit,
# and a limit raised in the middle, against an unlimited run as baseline.
# BUILD_DIR chooses the build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${BUILD_DIR:-build/bench-net}"
cmake --preset release -B "$build" -DZELVO_ONLY="base;net;api;devserver;bench" >/dev/null
cmake --build "$build" --target net_limit_bench -j "${JOBS:-4}"
"$build/bench/net/net_limit_bench" "$@"
