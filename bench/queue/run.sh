#!/usr/bin/env bash
# The upload queue against its peers, all in one run, on the same bytes and
# the same sink: nginx with WebDAV PUT on loopback (bench/sink/nginx.sh).
#
#   1 GiB  age -r KEY FILE | curl -T - URL      the baseline
#          rclone copyto, crypt remote over a webdav remote
#          the queue (queue_bench sink): tickets and the rest of the
#          protocol from the development service, blocks put to the sink
#          all three over http and again over https: the sink's certificate
#          comes from a throwaway CA made here, which curl and rclone are
#          told to trust and the queue through ZELVO_TEST_CA_FILE (honoured
#          only by builds with ZELVO_TEST_TRUST, as this script's tree is)
#   memory the queue's peak resident memory for 64 MiB, 1 GiB, 4 GiB and
#          8 GiB (the last two sparse; 8 GiB to the development service)
#   small  1,000 and 10,000 files of 10 KiB (SMALL_COUNTS) through the
#          queue to the development service, added at once as an accepted
#          offer adds them, against 1,000 PUTs of 10 KiB by one curl to the
#          sink; and the fsyncs per small file of the queue and of the
#          service (strace)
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
for t in nginx age age-keygen rclone curl strace /usr/bin/time python3 openssl; do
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
  cmake --preset release -B "$build" -DZELVO_ONLY="base;core;kistcrypto;net;api;queue;devserver;bench" \
    -DZELVO_TEST_TRUST=ON >/dev/null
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
# The throwaway CA and the sink's certificate for 127.0.0.1.
ca="$work/ca"
mkdir -p "$ca"
(
  cd "$ca"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj /CN=zelvo-bench-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout sink.key -out sink.csr -subj /CN=127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >sink.ext
  openssl x509 -req -in sink.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out sink.pem -days 2 -extfile sink.ext
) >/dev/null 2>&1
read -r sink_port _ tls_port < <(SINK_CERT="$ca/sink.pem" SINK_KEY="$ca/sink.key" "$sink_sh" start "$big/sink")
sink="http://127.0.0.1:$sink_port"
tls_sink="https://127.0.0.1:$tls_port"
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
for proto in http https; do
  url="$sink"
  [ "$proto" = http ] || url="$tls_sink"
  cat >"$work/rclone-$proto.conf" <<CONF
[sink]
type = webdav
url = $url/rclone
vendor = other

[sec]
type = crypt
remote = sink:
password = $(rclone obscure zelvo-bench)
CONF
done

# "seconds cpu" of a command line, by GNU time (its children included).
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}
median() { sort -g | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }

# The 1 GiB race over one transport; results in $work/$proto.{age,rclone,queue}.t.
race() {
  local proto="$1" url="$sink" cacert=()
  local rc=(rclone --config "$work/rclone-$proto.conf")
  if [ "$proto" = https ]; then
    url="$tls_sink"
    cacert=(--cacert "$ca/ca.pem")
    rc+=(--ca-cert "$ca/ca.pem")
  fi
  for r in $(seq "$rounds"); do
    rm -rf "${sink_root:?}"/*
    timed bash -c "age -r '$recipient' '$big/one' | curl -sS --fail ${cacert[*]} -T - '$url/age/one'" >>"$work/$proto.age.t"
    rm -rf "${sink_root:?}"/*
    timed "${rc[@]}" copyto "$big/one" "sec:one" >>"$work/$proto.rclone.t"
    rm -rf "${sink_root:?}"/* "$work/q"
    ZELVO_TEST_CA_FILE="$ca/ca.pem" "$bench" sink "$server" "$box" "$key" "$big/one" "$work/q" "$url/q" "$sink_root/q" \
      2>/dev/null | awk '{ print $2, $4, $3 }' >>"$work/$proto.queue.t"
  done
}
race http
race https
for proto in http https; do
  for c in age rclone queue; do
    read -r "${proto}_${c}_s" < <(cut -d' ' -f1 "$work/$proto.$c.t" | median)
    read -r "${proto}_${c}_cpu" < <(cut -d' ' -f2 "$work/$proto.$c.t" | median)
  done
done
read -r q1_peak < <(cut -d' ' -f3 "$work/http.queue.t" | median)

# Peak memory: the same upload of 64 MiB and of 4 GiB.
rm -rf "${sink_root:?}"/* "$work/q"
read -r _ _ q64_peak _ < <("$bench" sink "$server" "$box" "$key" "$big/sixtyfour" "$work/q" "$sink/q" "$sink_root/q" 2>/dev/null)
rm -rf "${sink_root:?}"/* "$work/q"
read -r _ q4_s q4_peak q4_cpu < <("$bench" sink "$server" "$box" "$key" "$big/four" "$work/q" "$sink/q" "$sink_root/q" 2>/dev/null)
rm -rf "${sink_root:?}"/* "$work/q" "$big/four"
# And 8 GiB (sparse), to the development service, whose data is on the
# disk: 8 GiB stored in the sink's tmpfs would crowd a shared machine.
truncate -s $((8 * gib)) "$big/eight"
read -r _ _ q8_peak < <("$bench" upload "$server" "$box" "$key" "$big/eight" "$work/q8" 2>/dev/null)
rm -f "$big/eight"

# Small files: 1,000 and 10,000 of 10 KiB through the queue to the
# service, and 1,000 as plain PUTs by one curl over one kept-alive
# connection to the sink.
small_counts="${SMALL_COUNTS:-1000 10000}"
for n in $small_counts; do
  mkdir -p "$work/small$n"
  python3 - "$work/small$n" "$n" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], "s%05d" % i), "wb") as f:
        f.write(os.urandom(10 * 1024))
PY
done
if [ ! -d "$work/small1000" ]; then  # the curl baseline and the fsync count use 1,000
  mkdir -p "$work/small1000"
  python3 -c 'import os,sys; [open(os.path.join(sys.argv[1],"s%05d"%i),"wb").write(os.urandom(10240)) for i in range(1000)]' "$work/small1000"
fi
for f in "$work"/small1000/*; do
  printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' "$sink/small/$(basename "$f")" "$f"
done >"$work/small.curl"
read -r curl_small_s _ < <(timed curl -sS --fail -K "$work/small.curl")
small_lines=""
for n in $small_counts; do
  read -r s_s s_cpu < <("$bench" small "$server" "$box" "$key" "$work/small$n" "$work/qs$n" 2>/dev/null)
  small_lines+="$(awk -v n="$n" -v s="$s_s" -v c="$s_cpu" 'BEGIN { printf "  queue, %6d files, to the service:   %6.3f ms a file, CPU %.3f ms a file\n", n, s * 1000 / n, c * 1000 / n }')"$'\n'
done
# The fsyncs of 100 of them, the client's and the service's (strace slows
# the run, so not timed).
mkdir -p "$work/small100"
cp "$work"/small1000/s000[0-9][0-9] "$work/small100/"
strace -f -qq -c -o "$work/strace.service" -e trace=fsync,fdatasync,sync_file_range,syncfs -p "$server_pid" &
strace_pid=$!
sleep 0.5
strace -f -qq -c -o "$work/strace" -e trace=fsync,fdatasync,sync_file_range,syncfs \
  "$bench" small "$server" "$box" "$key" "$work/small100" "$work/qs100" >/dev/null 2>&1
sleep 0.5
kill -INT "$strace_pid" 2>/dev/null || true
wait "$strace_pid" 2>/dev/null || true
count_syncs() { awk '$NF ~ /^(fsync|fdatasync|sync_file_range|syncfs)$/ { n += $4 } END { print n + 0 }' "$1"; }
fsyncs="$(count_syncs "$work/strace")"
service_fsyncs="$(count_syncs "$work/strace.service")"

read -r _ dev_s _ < <("$bench" upload "$server" "$box" "$key" "$big/one" "$work/qdev" 2>/dev/null)

report() {
  local proto="$1" a ac r rc q qc
  eval "a=\$${proto}_age_s ac=\$${proto}_age_cpu r=\$${proto}_rclone_s rc=\$${proto}_rclone_cpu"
  eval "q=\$${proto}_queue_s qc=\$${proto}_queue_cpu"
  awk -v p="$proto" -v a="$a" -v ac="$ac" -v r="$r" -v rc="$rc" -v q="$q" -v qc="$qc" -v n="$rounds" 'BEGIN {
  printf "1 GiB to the nginx WebDAV sink over %s, median of %d:\n", p, n
  printf "  age -r | curl -T -:       %6.2f s  CPU %5.2f s\n", a, ac
  printf "  rclone crypt -> webdav:   %6.2f s  CPU %5.2f s\n", r, rc
  printf "  queue:                    %6.2f s  CPU %5.2f s\n", q, qc
  printf "  queue/age|curl:  wall %.2f  CPU %.2f (limit 0.50)\n", q / a, qc / ac
  printf "  queue/rclone:    wall %.2f  CPU %.2f (limit 0.50)\n", q / r, qc / rc
  printf "  queue CPU per GiB:        %6.2f s (limit %s)\n", qc, p == "http" ? "0.8" : "1.0"
}'
}
report http
report https
awk -v p64="$q64_peak" -v p1="$q1_peak" -v p4="$q4_peak" -v p8="$q8_peak" -v q4="$q4_s" -v q4c="$q4_cpu" \
  -v cs="$curl_small_s" -v fs="$fsyncs" -v sfs="$service_fsyncs" -v dev="$dev_s" 'BEGIN {
  printf "queue, 4 GiB (sparse) to the sink: %6.2f s  CPU %5.2f s per GiB\n", q4, q4c / 4
  printf "queue peak memory:          %6.1f MiB at 64 MiB, %.1f at 1 GiB, %.1f at 4 GiB, %.1f at 8 GiB to the service (limit 64; growth 64 MiB->8 GiB %.1f %%)\n", p64 / 1024, p1 / 1024, p4 / 1024, p8 / 1024, (p8 - p64) * 100 / p64
  printf "files of 10 KiB:\n"
  printf "  curl, one connection, 1,000 to the sink: %6.3f ms a file\n", cs
}'
printf '%s' "$small_lines"
awk -v fs="$fsyncs" -v sfs="$service_fsyncs" -v dev="$dev_s" 'BEGIN {
  printf "  fsyncs per file: client %.2f, service %.2f\n", fs / 100, sfs / 100
  printf "queue, 1 GiB to the development service: %6.2f s\n", dev
}'
