#!/usr/bin/env bash
# Small files through the whole program: `zelvo send` of a folder of N
# files of 10 KiB (SEND_COUNTS, default 1000 and 2000: one send takes at
# most 2,000 paths) to the development
# service, synced (every piece on its disk before it answers), in a private
# keyring session with a throwaway data directory. Prints the wall and CPU
# milliseconds a file (the CPU of zelvo alone) and the ratio of the cost a
# file at the largest count to that at the smallest: 1.0 is linear.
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
counts="${SEND_COUNTS:-1000 2000}"
rounds="${ROUNDS:-1}"
zelvo="$root/$build/src/cli/zelvo"
[ -x "$zelvo" ] || { echo "send.sh: $zelvo is missing; build it as the comment at the top says" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/$build/devserver/zelvo-devserver" --data "$work/service" --addr 127.0.0.1:0 --quiet >"$work/url" 2>"$work/service.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
server="$(head -n1 "$work/url")"

for n in $counts; do
  mkdir -p "$work/files$n"
  python3 - "$work/files$n" "$n" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], "s%05d" % i), "wb") as f:
        f.write(os.urandom(10 * 1024))
PY
done

# One round of one count: "wall cpu" in seconds, of the send alone.
cat >"$work/one.sh" <<'SH'
set -eu
zelvo="$1" server="$2" folder="$3" out="$4"
"$zelvo" server "$server" >/dev/null
"$zelvo" login --dev anna@zelvo.test >/dev/null
/usr/bin/time -f "%e %U %S" -o "$out" "$zelvo" send --to bob@example.nl "$folder" >/dev/null
SH
median() { sort -g | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }
first=""
for n in $counts; do
  : >"$work/t$n"
  for r in $(seq "$rounds"); do
    sh tests/secret/with_keyring.sh bash "$work/one.sh" "$zelvo" "$server" "$work/files$n" "$work/time"
    awk -v n="$n" '{ printf "%.4f %.4f\n", $1 * 1000 / n, ($2 + $3) * 1000 / n }' "$work/time" >>"$work/t$n"
  done
  read -r wall < <(cut -d' ' -f1 "$work/t$n" | median)
  read -r cpu < <(cut -d' ' -f2 "$work/t$n" | median)
  printf 'zelvo send, %6d files of 10 KiB to the synced service: %6.3f ms a file, CPU %.3f ms a file (rounds: %s)\n' \
    "$n" "$wall" "$cpu" "$(cut -d' ' -f1 "$work/t$n" | tr '\n' ' ')"
  if [ -z "$first" ]; then first="$wall $cpu"; else last="$wall $cpu"; fi
done
if [ -n "${last:-}" ]; then
  read -r fw fc <<<"$first"
  read -r lw lc <<<"$last"
  awk -v fw="$fw" -v fc="$fc" -v lw="$lw" -v lc="$lc" 'BEGIN {
    printf "cost a file at the largest count / at the smallest: wall %.2f, CPU %.2f (linear: at most 1.2)\n", lw / fw, lc / fc }'
fi
