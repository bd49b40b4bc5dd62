#!/usr/bin/env bash
# The development service against an nginx WebDAV sink, in one run:
#  1. three concurrent curl processes each PUT the same 4 MiB block
#     PER_CURL times over a kept connection (about 1 GiB a round), to
#     block URLs of the service and to the sink, ROUNDS rounds, contenders
#     alternating, best round of each. The service runs twice: with
#     --no-sync, answering once the bytes are in the page cache as nginx
#     does (the target: 0.6 of the sink's throughput or more), and as it
#     runs by default, every piece on the disk before its answer, against
#     the disk's own pace for the same synced writes (three threads storing
#     4 MiB files as the service stores a piece: written with early
#     writeback, fsync, rename, folder fsync). Prints throughput, ratios and CPU seconds
#     per GiB of each server;
#  2. SMALL files of 10 KiB through the service the way the client sends
#     one (register, one block, complete) over a kept connection, against
#     SMALL plain PUTs of the same size to the sink; milliseconds a file;
#  3. the fsyncs a small file costs the service, counted with strace over
#     FSYNC_FILES more files.
# About 3 GiB are needed in the scratch folder. WORK_DIR chooses it, on the disk to measure (the servers
# write there; SINK_DIR moves the sink, e.g. to /dev/shm/…), BUILD_DIR the
# build folder. Needs curl, python3, strace and Debian's nginx (see
# bench/sink/nginx.sh); installs nginx and strace when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

build="${BUILD_DIR:-build/bench-devserver}"
work="${WORK_DIR:-/tmp/zelvo-bench-devserver}"
sink_dir="${SINK_DIR:-$work/sink}"
per_curl="${PER_CURL:-86}"   # 3 x 86 x 4 MiB: about 1 GiB a round
rounds="${ROUNDS:-3}"
small="${SMALL:-1000}"
fsync_files="${FSYNC_FILES:-200}"

missing=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v strace >/dev/null 2>&1 || missing+=(strace)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset release -B "$build" -DZELVO_ONLY="base;devserver;bench" >/dev/null
cmake --build "$build" --target devserver_bench zelvo-devserver -j "${JOBS:-3}" >/dev/null
bench="$build/bench/devserver/devserver_bench"

rm -rf "$work"
mkdir -p "$work"
server_pid=""
fast_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$fast_pid" ] || kill "$fast_pid" 2>/dev/null || true
  "$root/bench/sink/nginx.sh" stop "$sink_dir" || true
  rm -rf "$work" "$sink_dir"
}
trap cleanup EXIT

start_service() {
  "$build/devserver/zelvo-devserver" --data "$work/$1" --addr 127.0.0.1:0 --quiet "${@:2}" >"$work/$1.url" 2>"$work/$1.log" &
  local pid=$!
  for _ in $(seq 100); do [ -s "$work/$1.url" ] && break; sleep 0.1; done
  echo "$pid $(head -n1 "$work/$1.url")"
}
read -r server_pid server < <(start_service synced)
read -r fast_pid fast < <(start_service unsynced --no-sync)
read -r sink_port _ < <("$root/bench/sink/nginx.sh" start "$sink_dir")
sink="http://127.0.0.1:$sink_port"

# CPU seconds (user + system, all threads) of the given processes so far.
cpu() {
  local p
  for p in "$@"; do cat "/proc/$p/stat" 2>/dev/null || true; done | awk '{ t += ($14 + $15) } END { printf "%.2f\n", t / 100 }'
}
# A process's own threads are in its stat; nginx's workers are processes.
sink_pids() { echo "$(cat "$sink_dir/nginx.pid")" $(pgrep -P "$(cat "$sink_dir/nginx.pid")"); }

head -c 4194304 /dev/urandom >"$work/block"
# Writes the curl configurations: curl process w PUTs the block to every
# third URL of the list.
configs() {
  local name="$1" list="$2" w i
  mapfile -t urls <"$list"
  for w in 0 1 2; do
    : >"$work/$name$w"
    for ((i = w; i < ${#urls[@]}; i += 3)); do
      printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' "${urls[$i]}" "$work/block" >>"$work/$name$w"
    done
  done
}
# One round to a contender: seconds and CPU seconds of its processes.
round() {
  local name="$1"
  shift
  sync
  local c0 start pids=() p
  c0=$(cpu "$@")
  start=$(date +%s.%N)
  for w in 0 1 2; do
    curl -sS --fail -K "$work/$name$w" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  awk -v a="$(date +%s.%N)" -v b="$start" -v c1="$(cpu "$@")" -v c0="$c0" 'BEGIN { printf "%.4f %.4f\n", a - b, c1 - c0 }'
}

n=$((3 * per_curl))
gib=$(awk -v n="$n" 'BEGIN { print n * 4 / 1024 }')
mkdir -p "$work/disk"
: >"$work/results"
for r in $(seq "$rounds"); do
  "$bench" urls "$server" "$n" >"$work/synced-urls"
  configs synced "$work/synced-urls"
  "$bench" urls "$fast" "$n" >"$work/unsynced-urls"
  configs unsynced "$work/unsynced-urls"
  for ((i = 0; i < n; i++)); do echo "$sink/r$r/$i"; done >"$work/sink-urls"
  configs sink "$work/sink-urls"
  # Through files, not pipes, so that a failed upload stops the run.
  round sink $(sink_pids) >"$work/t"
  read -r k_sec k_cpu <"$work/t"
  round unsynced "$fast_pid" >"$work/t"
  read -r u_sec u_cpu <"$work/t"
  round synced "$server_pid" >"$work/t"
  read -r d_sec d_cpu <"$work/t"
  sync
  "$bench" disk "$work/disk" "$n" >"$work/t"
  read -r disk_sec <"$work/t"
  echo "$r $k_sec $k_cpu $u_sec $u_cpu $d_sec $d_cpu $disk_sec" >>"$work/results"
  rm -rf "$sink_dir/root/r$r" "$work/disk"/*
  "$bench" clear "$server" 1
  "$bench" clear "$fast" 1
done

"$bench" small "$server" "$small" >"$work/t"
read -r small_s <"$work/t"
"$bench" small "$fast" "$small" >"$work/t"
read -r small_u <"$work/t"
"$bench" sink "$sink" "$small" >"$work/t"
read -r sink_small_s <"$work/t"

# Fsyncs of the service for more small files, counted by strace (which
# slows it down, so it is a pass of its own).
strace -f -c -e trace=fsync,fdatasync -p "$server_pid" -o "$work/strace" 2>/dev/null &
strace_pid=$!
sleep 1
"$bench" small "$server" "$fsync_files" >/dev/null
kill -INT "$strace_pid"
wait "$strace_pid" || true
syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/strace")

awk -v gib="$gib" -v n="$small" -v ss="$small_s" -v su="$small_u" -v ks="$sink_small_s" -v syncs="$syncs" -v ff="$fsync_files" '
function best(col) { b = 0; for (i = 1; i <= NR; i++) { split(r[i], f, " "); if (b == 0 || f[col] < b) { b = f[col]; bc = f[col + 1] } } return b }
{ r[NR] = $0
  printf "round %d: sink %.2f s, service --no-sync %.2f s, service %.2f s, disk %.2f s\n", $1, $2, $4, $6, $8 }
END {
  k = best(2); kc = bc; u = best(4); uc = bc; d = best(6); dc = bc; w = best(8)
  printf "3 x curl, %.2f GiB of 4 MiB PUTs, best of %d rounds:\n", gib, NR
  printf "  nginx sink (no sync):           %6.0f MiB/s  %.2f CPU s/GiB\n", gib * 1024 / k, kc / gib
  printf "  service --no-sync:              %6.0f MiB/s  %.2f CPU s/GiB  ratio to the sink %.2f (target 0.6)\n", gib * 1024 / u, uc / gib, k / u
  printf "  service (every piece synced):   %6.0f MiB/s  %.2f CPU s/GiB  ratio to the sink %.2f\n", gib * 1024 / d, dc / gib, k / d
  printf "  disk, 3 threads storing alike:  %6.0f MiB/s                   service synced / disk %.2f\n", gib * 1024 / w, w / d
  printf "%d files of 10 KiB:\n", n
  printf "  service (register, put, complete): %.2f ms a file\n", ss * 1000 / n
  printf "  service --no-sync, the same:        %.2f ms a file\n", su * 1000 / n
  printf "  sink (one PUT):                    %.2f ms a file\n", ks * 1000 / n
  printf "  service fsyncs a file:             %.2f (strace, %d files)\n", syncs / ff, ff
}' "$work/results"
