#!/usr/bin/env bash
# Small files through the whole program: `zelvo send` of a folder of N
# files of 10 KiB (SEND_COUNTS, default 1000 and 5000) to the development
# service, synced (every piece on its disk before it answers), in a private
# keyring session with a throwaway data directory. One offer takes at most
# 2,000 files, so a folder of more goes to its one box in several offers.
# A box's sealed file list is at most 1 MiB, about 175 bytes a file with
# these names: some 6,000 files, so 10,000 do not fit in one box (the
# queue's own bench, run.sh, takes 10,000 at once).
# Prints the wall and CPU milliseconds a file (the CPU of zelvo alone) and
# the ratio of the cost a file at the largest count to that at the
# smallest: 1.0 is linear.
#
# The rounds are interleaved (every count once, then again), each run on a
# fresh service, so that a change in the host's load falls on both counts
# alike; each round's own ratio is printed beside the medians. With
# COUNT_CALLS=1 (needs strace) one more run of each count, not timed,
# counts the system calls of zelvo and the fsyncs on both sides, per file:
# figures that do not depend on the host's speed or load.
#
# BUILD_DIR is a development tree built optimised (zelvo and
# zelvo-devserver; `zelvo login --dev` needs a development build):
#   cmake --preset release -B build/rel-dev -DZELVO_DEV=ON -DZELVO_TEST_TRUST=ON \
#     -DZELVO_ONLY="base;core;kistcrypto;net;api;secret;auth;graph;durizud;queue;engine;launch;shell;selftest;entry;cli;devserver"
#   cmake --build build/rel-dev --target zelvo zelvo-devserver
# WORK_DIR holds the files, the data directory and the service's data (on
# a disk, where fsyncs cost what they cost). ROUNDS runs each count that
# many times (default 1); the median counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
build="${BUILD_DIR:-build/rel-dev}"
work="${WORK_DIR:-/tmp/zelvo-bench-send}"
counts="${SEND_COUNTS:-1000 5000}"
rounds="${ROUNDS:-1}"
zelvo="$root/$build/src/cli/zelvo"
devserver="$root/$build/devserver/zelvo-devserver"
[ -x "$zelvo" ] || { echo "send.sh: $zelvo is missing; build it as the comment at the top says" >&2; exit 2; }
if [ "${COUNT_CALLS:-0}" = 1 ] && ! command -v strace >/dev/null; then
  echo "send.sh: COUNT_CALLS=1 needs strace (apt-get install strace)" >&2
  exit 2
fi

rm -rf "$work"
mkdir -p "$work"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
# A fresh service on a free loopback port; sets server and server_pid.
start_server() {
  stop_server
  rm -rf "$work/service" "$work/url"
  "$devserver" --data "$work/service" --addr 127.0.0.1:0 --quiet >"$work/url" 2>"$work/service.log" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
  server="$(head -n1 "$work/url")"
}

for n in $counts; do
  mkdir -p "$work/files$n"
  python3 - "$work/files$n" "$n" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], "s%05d" % i), "wb") as f:
        f.write(os.urandom(10 * 1024))
PY
done

# One run of one count: "wall cpu" in seconds, of the send alone. A fourth
# argument names a file for strace's counts instead (the run then is not
# timed).
cat >"$work/one.sh" <<'SH'
set -eu
zelvo="$1" server="$2" folder="$3" out="$4" calls="${5:-}"
"$zelvo" server "$server" >/dev/null
"$zelvo" login --dev anna@zelvo.test >/dev/null
if [ -n "$calls" ]; then
  strace -f -qq -c -o "$calls" "$zelvo" send --to bob@example.nl "$folder" >/dev/null
else
  /usr/bin/time -f "%e %U %S" -o "$out" "$zelvo" send --to bob@example.nl "$folder" >/dev/null
fi
SH
median() { sort -g | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -g | awk 'NR == 1 { lo = $0 } { hi = $0 } END { printf "%.3f-%.3f", lo, hi }'; }
first_n="${counts%% *}"
last_n="${counts##* }"
: >"$work/ratios"
for r in $(seq "$rounds"); do
  for n in $counts; do
    start_server
    sh tests/secret/with_keyring.sh bash "$work/one.sh" "$zelvo" "$server" "$work/files$n" "$work/time"
    awk -v n="$n" '{ printf "%.4f %.4f %.4f %.4f\n", $1 * 1000 / n, ($2 + $3) * 1000 / n, $2 * 1000 / n, $3 * 1000 / n }' "$work/time" >>"$work/t$n"
    tail -n1 "$work/t$n" >"$work/last$n"
  done
  if [ "$first_n" != "$last_n" ]; then
    paste -d' ' "$work/last$first_n" "$work/last$last_n" |
      awk '{ printf "%.3f %.3f\n", $5 / $1, $6 / $2 }' >>"$work/ratios"
    printf 'round %d: load %s; cost a file at %s / at %s: wall %s, CPU %s\n' "$r" \
      "$(cut -d' ' -f1 /proc/loadavg)" "$last_n" "$first_n" $(tail -n1 "$work/ratios")
  fi
done
for n in $counts; do
  read -r wall < <(cut -d' ' -f1 "$work/t$n" | median)
  read -r cpu < <(cut -d' ' -f2 "$work/t$n" | median)
  printf 'zelvo send, %6d files of 10 KiB to the synced service: %6.3f ms a file (%s), CPU %.3f ms a file (%s; user %s, system %s), median of %d\n' \
    "$n" "$wall" "$(cut -d' ' -f1 "$work/t$n" | spread)" "$cpu" "$(cut -d' ' -f2 "$work/t$n" | spread)" \
    "$(cut -d' ' -f3 "$work/t$n" | median)" "$(cut -d' ' -f4 "$work/t$n" | median)" "$rounds"
  eval "med_$n=\"$wall $cpu\""
done
if [ "$first_n" != "$last_n" ]; then
  eval "read -r fw fc <<<\"\$med_$first_n\""
  eval "read -r lw lc <<<\"\$med_$last_n\""
  awk -v fw="$fw" -v fc="$fc" -v lw="$lw" -v lc="$lc" 'BEGIN {
    printf "cost a file at the largest count / at the smallest, of the medians: wall %.2f, CPU %.2f (linear: at most 1.2)\n", lw / fw, lc / fc }'
  printf 'the rounds'"'"' own ratios: wall median %s (%s), CPU median %s (%s)\n' \
    "$(cut -d' ' -f1 "$work/ratios" | median)" "$(cut -d' ' -f1 "$work/ratios" | spread)" \
    "$(cut -d' ' -f2 "$work/ratios" | median)" "$(cut -d' ' -f2 "$work/ratios" | spread)"
fi

# Counted, not timed: zelvo's system calls and both sides' fsyncs.
if [ "${COUNT_CALLS:-0}" = 1 ]; then
  syncs='$NF ~ /^(fsync|fdatasync|sync_file_range|syncfs)$/ { n += $4 } END { print n + 0 }'
  for n in $counts; do
    start_server
    strace -f -qq -c -o "$work/service.calls" -e trace=fsync,fdatasync,sync_file_range,syncfs -p "$server_pid" &
    tracer=$!
    sleep 0.5
    sh tests/secret/with_keyring.sh bash "$work/one.sh" "$zelvo" "$server" "$work/files$n" "" "$work/client.calls"
    sleep 0.5
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    awk -v n="$n" -v cs="$(awk "$syncs" "$work/client.calls")" -v ss="$(awk "$syncs" "$work/service.calls")" '
      $NF == "total" { total = $4 }
      END { printf "counted, %6d files: zelvo %.1f system calls a file, fsyncs a file: client %.2f, service %.2f\n", n, total / n, cs / n, ss / n }' \
      "$work/client.calls"
    # The most frequent calls, a file each: what grows with n shows here.
    awk -v n="$n" '$4 ~ /^[0-9]+$/ && $NF != "total" { printf "%s %.2f\n", $NF, $4 / n }' "$work/client.calls" |
      sort -k2 -g -r | head -n 8 | tr '\n' ' ' | sed 's/^/  top calls a file: /; s/ $/\n/'
  done
fi
