#!/usr/bin/env bash
# The development service against an nginx WebDAV sink, in one run:
#  1. three concurrent curl processes each PUT the same 4 MiB block
#     PER_CURL times over a kept connection, to block URLs of the service
#     and to the sink in turn (ROUNDS rounds, alternating, best of each);
#     prints throughput, the ratio (target: the service at 0.6 of the sink
#     or more) and CPU seconds per GiB of each server process;
#  2. SMALL files of 10 KiB through the service the way the client sends
#     one (register, one block, complete) against SMALL plain PUTs of the
#     same size to the sink; prints milliseconds a file;
#  3. the fsyncs a small file costs the service, counted with strace on
#     FSYNC_FILES more files.
# WORK_DIR chooses the scratch folder (on the disk to measure; both servers
# write there, SINK_DIR moves the sink elsewhere, e.g. /dev/shm/…), BUILD_DIR
# the build folder. Needs curl, python3, strace and Debian's nginx
# (bench/sink/nginx.sh); installs nginx and strace when they are missing.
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
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  "$root/bench/sink/nginx.sh" stop "$sink_dir" || true
  rm -rf "$work" "$sink_dir"
}
trap cleanup EXIT

"$build/devserver/zelvo-devserver" --data "$work/service" --addr 127.0.0.1:0 --quiet >"$work/url" 2>"$work/service.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
server="$(head -n1 "$work/url")"
read -r sink_port _ < <("$root/bench/sink/nginx.sh" start "$sink_dir")
sink="http://127.0.0.1:$sink_port"

# CPU seconds (user + system) of a process and all its children so far.
cpu() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$(awk -v t="$total" '{ print t + ($14 + $15) / 100 }' "/proc/$p/stat")
    for t in /proc/"$p"/task/*/stat; do :; done
  done
  echo "$total"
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
: >"$work/results"
for r in $(seq "$rounds"); do
  "$bench" urls "$server" "$n" >"$work/service-urls"
  configs service "$work/service-urls"
  for ((i = 0; i < n; i++)); do echo "$sink/r$r/$i"; done >"$work/sink-urls"
  configs sink "$work/sink-urls"
  read -r s_sec s_cpu < <(round sink $(sink_pids))
  read -r d_sec d_cpu < <(round service "$server_pid")
  echo "$r $s_sec $s_cpu $d_sec $d_cpu" >>"$work/results"
  rm -rf "$sink_dir/root/r$r"
done

read -r small_s < <("$bench" small "$server" "$small")
read -r sink_small_s < <("$bench" sink "$sink" "$small")

# Fsyncs of the service for more small files, counted by strace (which
# slows it down, so it is a pass of its own).
strace -f -c -e trace=fsync,fdatasync -p "$server_pid" -o "$work/strace" 2>/dev/null &
strace_pid=$!
sleep 1
"$bench" small "$server" "$fsync_files" >/dev/null
kill -INT "$strace_pid"
wait "$strace_pid" || true
syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/strace")

awk -v gib="$gib" -v n="$small" -v ss="$small_s" -v ks="$sink_small_s" -v syncs="$syncs" -v ff="$fsync_files" '
{ r[NR] = $0; if (NR == 1 || $2 < bs) { bs = $2; bsc = $3 } if (NR == 1 || $4 < bd) { bd = $4; bdc = $5 }
  printf "round %d: sink %.2f s, service %.2f s\n", $1, $2, $4 }
END {
  printf "3 x curl, %.2f GiB of 4 MiB PUTs (best of %d rounds):\n", gib, NR
  printf "  nginx sink:           %7.0f MiB/s   %.2f CPU s/GiB\n", gib * 1024 / bs, bsc / gib
  printf "  development service:  %7.0f MiB/s   %.2f CPU s/GiB\n", gib * 1024 / bd, bdc / gib
  printf "  ratio service/sink:   %7.2f (target 0.6 or more)\n", bs / bd
  printf "%d files of 10 KiB:\n", n
  printf "  service (register, put, complete): %.2f ms a file\n", ss * 1000 / n
  printf "  sink (one PUT):                    %.2f ms a file\n", ks * 1000 / n
  printf "  service fsyncs a file:             %.2f (strace, %d files)\n", syncs / ff, ff
}' "$work/results"
