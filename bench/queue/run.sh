#!/usr/bin/env bash
# Uploads one 1 GiB file through the upload queue to the development
# service and, in the same run, the same bytes as plain 4 MiB PUTs with
# three concurrent curl processes; then a 4 GiB file through the queue.
# Prints the times, their ratio and the queue process's peak memory.
# BUILD_DIR chooses the build folder, WORK_DIR the scratch folder (about
# 12 GiB are needed there).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${BUILD_DIR:-build/bench-queue}"
work="${WORK_DIR:-/tmp/zelvo-bench-queue}"
cmake --preset release -B "$build" -DZELVO_ONLY="base;core;kistcrypto;net;api;queue;devserver;bench" >/dev/null
cmake --build "$build" --target queue_bench zelvo-devserver -j "$(nproc)" >/dev/null
bench="$build/bench/queue/queue_bench"

rm -rf "$work"
mkdir -p "$work"
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/devserver/zelvo-devserver" --data "$work/service" --addr 127.0.0.1:0 --quiet >"$work/url" 2>"$work/service.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
server="$(head -n1 "$work/url")"

gib=$((1024 * 1024 * 1024))
head -c "$gib" /dev/urandom >"$work/one"
head -c $((4 * gib)) /dev/urandom >"$work/four"
sync

read -r box key < <("$bench" box "$server")

# The baseline: the same 1 GiB as 4 MiB plain PUTs, three curl processes
# taking every third block, each over its own kept-alive connection.
mkdir -p "$work/pieces"
split -b 4194304 -d -a 4 "$work/one" "$work/pieces/p"
"$bench" urls "$server" "$box" "$gib" >"$work/urls"
mapfile -t urls <"$work/urls"
pieces=("$work"/pieces/p*)
for w in 0 1 2; do
  : >"$work/curl$w"
  for ((i = w; i < ${#urls[@]}; i += 3)); do
    printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' "${urls[$i]}" "${pieces[$i]}" >>"$work/curl$w"
  done
done
sync
start=$(date +%s.%N)
pids=()
for w in 0 1 2; do
  curl -sS --fail -K "$work/curl$w" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
curl_s=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }')
rm -rf "$work/pieces"

read -r q1_chunks q1_done q1_peak < <("$bench" upload "$server" "$box" "$key" "$work/one" "$work/queue1")
read -r q4_chunks q4_done q4_peak < <("$bench" upload "$server" "$box" "$key" "$work/four" "$work/queue4")

awk -v c="$curl_s" -v q1="$q1_chunks" -v d1="$q1_done" -v p1="$q1_peak" -v p4="$q4_peak" -v d4="$q4_done" 'BEGIN {
  printf "curl, 3 x plain 4 MiB PUTs, 1 GiB:  %8.2f s\n", c
  printf "queue, 1 GiB, all chunks stored:    %8.2f s   ratio %.2f (limit 1.5)\n", q1, q1 / c
  printf "queue, 1 GiB, completed:            %8.2f s   ratio %.2f\n", d1, d1 / c
  printf "queue peak memory, 1 GiB:           %8.1f MiB (limit 64)\n", p1 / 1024
  printf "queue peak memory, 4 GiB:           %8.1f MiB (growth %.1f %%, limit 10)\n", p4 / 1024, (p4 - p1) * 100 / p1
  printf "queue, 4 GiB, completed:            %8.2f s\n", d4
}'
