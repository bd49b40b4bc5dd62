#!/usr/bin/env bash
# Builds the release preset (with benchmarks) and measures 4 MiB block
# uploads to the development service through the transport against the
# curl command line, printing both throughputs and their ratio. BUILD_DIR
# chooses the build folder; extra arguments go to the benchmark
# (--mib=N, --rounds=N, --sink).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${BUILD_DIR:-build/bench-net}"
cmake --preset release -B "$build" -DZELVO_ONLY="base;net;api;devserver;bench" >/dev/null
cmake --build "$build" --target net_upload_bench -j "$(nproc)"
"$build/bench/net/net_upload_bench" "$@"
