#!/usr/bin/env bash
# The upload queue against its peers, all in one run, on the same bytes and
# the same sink: nginx with WebDAV PUT on loopback (bench/sink/nginx.sh).
#
#   1 GiB  age -r KEY FILE | curl -T - URL      the baseline
#          rclone copyto, crypt remote over a webdav remote
#          the queue (queue_bench sink): tickets and the rest of the
#          protocol from the development service, blocks put to the sink
#   memory the queue's peak resident memory for 64 MiB, 1 GiB and 4 GiB
#   small  1,000 files of 10 KiB through the queue to the development
#          service, against 1,000 PUTs of 10 KiB by one curl to the sink;
#          and the queue's fsyncs per small file (strace)
#   dev    1 GiB through the queue to the development service
#
# Each contender of the 1 GiB race runs ROUNDS times (default 3), taking
# turns; the median counts. CPU seconds are those of the contender's
# processes (getrusage; for age | curl both of them). The whole run takes
# the cores it is started on: `taskset -c 2,3 bench/queue/run.sh` measures
# a two-core machine.
#
# BUILD_DIR chooses the build folder (SKIP_BUILD=1 uses it as it is),
# WORK_DIR the scratch folder for the queues' job files and the service's
# data (about 2 GiB; keep it on a disk, where fsyncs cost what they cost),
# BIG_DIR the folder for the sources and the sink (default WORK_DIR; up to
# 5 GiB at once, /dev/shm is fine). The 4 GiB file is sparse: it measures
# memory, not speed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"

# The peers and tools, all Debian packages: nginx and
# libnginx-mod-http-dav-ext (the sink; rclone reads properties back with
# PROPFIND), age, rclone, curl, strace, time.
missing=()
for t in nginx age age-keygen rclone curl strace /usr/bin/time python3; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
[ -f /usr/lib/nginx/modules/ngx_http_dav_ext_module.so ] || missing+=(libnginx-mod-http-dav-ext)
if ((${#missing[@]})); then
  echo "missing: ${missing[*]} (apt-get install nginx libnginx-mod-http-dav-ext age rclone curl strace time)" >&2
  exit 2
fi

build="${BUILD_DIR:-build/bench-queue}"
work="${WORK_DIR:-/tmp/zelvo-bench-queue}"
big="${BIG_DIR:-$work}/zelvo-bench-queue-big.$$"
rounds="${ROUNDS:-3}"
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake --preset release -B "$build" -DZELVO_ONLY="base;core;kistcrypto;net;api;queue;devserver;bench" >/dev/null
  cmake --build "$build" --target queue_bench zelvo-devserver -j "${BUILD_JOBS:-$(nproc)}" >/dev/null
fi
bench="$root/$build/bench/queue/queue_bench"
sink_sh="$root/bench/sink/nginx.sh"

rm -rf "$work"
mkdir -p "$work" "$big"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  "$sink_sh" stop "$big/sink" || true
  rm -rf "$work" "$big"
}
trap cleanup EXIT

"$root/$build/devserver/zelvo-devserver" --data "$work/service" --addr 127.0.0.1:0 --quiet >"$work/url" 2>"$work/service.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
server="$(head -n1 "$work/url")"
read -r sink_port _ < <("$sink_sh" start "$big/sink")
sink="http://127.0.0.1:$sink_port"
sink_root="$big/sink/root"

mib=$((1024 * 1024))
gib=$((1024 * mib))
head -c "$gib" /dev/urandom >"$big/one"
head -c $((64 * mib)) /dev/urandom >"$big/sixtyfour"
truncate -s $((4 * gib)) "$big/four"
sync

read -r box key < <("$bench" box "$server")
age-keygen -o "$work/age.key" 2>/dev/null
recipient="$(age-keygen -y "$work/age.key")"
cat >"$work/rclone.conf" <<CONF
[sink]
type = webdav
url = $sink/rclone
vendor = other

[sec]
type = crypt
remote = sink:
password = $(rclone obscure zelvo-bench)
CONF

# "seconds cpu" of a command line, by GNU time (its children included).
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}
median() { sort -g | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }

for r in $(seq "$rounds"); do
  rm -rf "${sink_root:?}"/*
  timed bash -c "age -r '$recipient' '$big/one' | curl -sS --fail -T - '$sink/age/one'" >>"$work/age.t"
  rm -rf "${sink_root:?}"/*
  timed rclone --config "$work/rclone.conf" copyto "$big/one" "sec:one" >>"$work/rclone.t"
  rm -rf "${sink_root:?}"/* "$work/q"
  "$bench" sink "$server" "$box" "$key" "$big/one" "$work/q" "$sink/q" "$sink_root/q" 2>/dev/null |
    awk '{ print $2, $4, $3 }' >>"$work/queue.t"
done
for c in age rclone queue; do
  read -r "${c}_s" < <(cut -d' ' -f1 "$work/$c.t" | median)
  read -r "${c}_cpu" < <(cut -d' ' -f2 "$work/$c.t" | median)
done
read -r q1_peak < <(cut -d' ' -f3 "$work/queue.t" | median)

# Peak memory: the same upload of 64 MiB and of 4 GiB.
rm -rf "${sink_root:?}"/* "$work/q"
read -r _ _ q64_peak _ < <("$bench" sink "$server" "$box" "$key" "$big/sixtyfour" "$work/q" "$sink/q" "$sink_root/q" 2>/dev/null)
rm -rf "${sink_root:?}"/* "$work/q"
read -r _ q4_s q4_peak q4_cpu < <("$bench" sink "$server" "$box" "$key" "$big/four" "$work/q" "$sink/q" "$sink_root/q" 2>/dev/null)
rm -rf "${sink_root:?}"/* "$work/q" "$big/four"

# Small files: 1,000 of 10 KiB through the queue to the service, and as
# plain PUTs by one curl over one kept-alive connection to the sink.
mkdir -p "$work/small"
python3 - "$work/small" <<'PY'
import os, sys
for i in range(1000):
    with open(os.path.join(sys.argv[1], "s%04d" % i), "wb") as f:
        f.write(os.urandom(10 * 1024))
PY
for f in "$work"/small/*; do
  printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' "$sink/small/$(basename "$f")" "$f"
done >"$work/small.curl"
read -r curl_small_s _ < <(timed curl -sS --fail -K "$work/small.curl")
read -r small_s small_cpu < <("$bench" small "$server" "$box" "$key" "$work/small" "$work/qs" 2>/dev/null)
# The client's fsyncs for 100 of them (strace slows the run, so not timed).
mkdir -p "$work/small100"
cp "$work"/small/s00[0-9][0-9] "$work/small100/"
strace -f -qq -c -o "$work/strace" -e trace=fsync,fdatasync,sync_file_range,syncfs \
  "$bench" small "$server" "$box" "$key" "$work/small100" "$work/qs100" >/dev/null 2>&1
fsyncs="$(awk '$NF ~ /^(fsync|fdatasync|sync_file_range|syncfs)$/ { n += $4 } END { print n + 0 }' "$work/strace")"

read -r _ dev_s _ < <("$bench" upload "$server" "$box" "$key" "$big/one" "$work/qdev" 2>/dev/null)

awk -v a="$age_s" -v ac="$age_cpu" -v r="$rclone_s" -v rc="$rclone_cpu" -v q="$queue_s" -v qc="$queue_cpu" \
  -v p64="$q64_peak" -v p1="$q1_peak" -v p4="$q4_peak" -v q4="$q4_s" -v q4c="$q4_cpu" \
  -v cs="$curl_small_s" -v ss="$small_s" -v sc="$small_cpu" -v fs="$fsyncs" -v dev="$dev_s" -v n="$rounds" 'BEGIN {
  printf "1 GiB to the nginx WebDAV sink, median of %d:\n", n
  printf "  age -r | curl -T -:       %6.2f s  CPU %5.2f s\n", a, ac
  printf "  rclone crypt -> webdav:   %6.2f s  CPU %5.2f s   ratio to age|curl %.2f\n", r, rc, r / a
  printf "  queue:                    %6.2f s  CPU %5.2f s   ratio to age|curl %.2f (limit 1.25), to rclone %.2f (limit 1.00)\n", q, qc, q / a, q / r
  printf "  queue CPU per GiB:        %6.2f s (limit 1.6)\n", qc
  printf "queue, 4 GiB (sparse) to the sink: %6.2f s  CPU %5.2f s per GiB\n", q4, q4c / 4
  printf "queue peak memory:          %6.1f MiB at 64 MiB, %.1f at 1 GiB, %.1f at 4 GiB (limit 64; growth 64 MiB->4 GiB %.1f %%)\n", p64 / 1024, p1 / 1024, p4 / 1024, (p4 - p64) * 100 / p64
  printf "1,000 files of 10 KiB:\n"
  printf "  curl, one connection, to the sink:     %6.3f ms a file\n", cs
  printf "  queue to the development service:      %6.3f ms a file (limit 3), CPU %.3f ms a file, ratio to curl %.1f\n", ss, sc, ss / cs
  printf "  queue fsyncs per file (client):        %6.2f\n", fs / 100
  printf "queue, 1 GiB to the development service: %6.2f s\n", dev
}'
