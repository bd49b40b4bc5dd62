#!/usr/bin/env bash
# A throw-away S3 server on loopback for tests: a single-node Ceph cluster
# (one monitor, one OSD on memstore, no manager) in DIR with the RADOS
# gateway in front, one S3 user and one bucket. Nothing outside DIR is read
# or written; no root, no system configuration, no systemd.
#
#   tests/support/s3server.sh start DIR   starts it and writes into DIR:
#       endpoint     the gateway's origin, e.g. http://127.0.0.1:41234
#       region       the region to sign for
#       bucket       the bucket made for the tests
#       access-key   the access key id  (mode 0600)
#       secret-key   the secret key     (mode 0600)
#     and prints the endpoint as its last line.
#   tests/support/s3server.sh stop DIR    stops what start started.
#   tests/support/s3server.sh start DIR PID   the same, and a watcher stops
#       the server once process PID (a test program) is gone, however it ended;
#       "parent" for PID names the caller (ctest, for its fixture).
#
# The packages come from scripts/deps.sh (radosgw, ceph-mon, ceph-osd).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z "$cmd" || -z "$dir" ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

stop() {
  local d=$1
  for name in rgw osd mon; do
    local pidfile="$d/run/$name.pid"
    # The watcher and the fixture's stop may run at once: the daemon that
    # one of them stopped removes its pid file under the other.
    local pid
    pid=$(cat "$pidfile" 2>/dev/null) || continue
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
}

if [[ "$cmd" == stop ]]; then
  [[ -d "$dir" ]] && stop "$dir"
  exit 0
fi
[[ "$cmd" == start ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

for bin in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph ss; do
  command -v "$bin" >/dev/null || { echo "s3server: $bin missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# One try at the whole start, run in a subshell: any failing step ends it.
start_once() {
  stop "$dir"
  rm -rf "$dir/mon" "$dir/osd" "$dir/run" "$dir/log"
  mkdir -p "$dir/mon" "$dir/osd" "$dir/run" "$dir/log"

  # A free loopback port: a random one nobody listens on. The daemons fail to
  # start when another process takes it meanwhile; start is then run again.
  free_port() {
    local p
    for _ in $(seq 1 200); do
      p=$((20000 + RANDOM % 40000))
      if ! ss -Hltn "sport = :$p" | grep -q .; then
        echo "$p"
        return 0
      fi
    done
    echo "s3server: no free port" >&2
    return 1
  }

  mon_port=$(free_port)
  rgw_port=$(free_port)
  fsid=$(cat /proc/sys/kernel/random/uuid)
  conf="$dir/ceph.conf"

  # Authentication between the daemons is off: the cluster lives on
  # loopback for the length of a test run. The gateway still checks every S3
  # signature against the user's keys.
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
public network = 127.0.0.0/8
auth cluster required = none
auth service required = none
auth client required = none
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
crash dir = $dir/run/crash
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
ms bind ipv6 = false
ms bind msgr2 = false

[mon]
mon data = $dir/mon/\$name
# A throw-away monitor with a few MiB of data: a nearly full disk is no
# reason to stop (it refuses to start under 5 % free otherwise).
mon data avail crit = 0
mon data avail warn = 0
mon initial members = a

[osd]
osd data = $dir/osd/\$name
osd objectstore = memstore
memstore device bytes = 2147483648
osd max object size = 134217728

[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/run/rgw
debug rgw = 1
rgw enable usage log = false
rgw thread pool size = 64
EOF

  monmaptool --create --clobber --fsid "$fsid" --addv a "[v1:127.0.0.1:$mon_port]" "$dir/run/monmap" >/dev/null
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/run/monmap" >"$dir/log/mkfs-mon.out" 2>&1
  ceph-mon -c "$conf" -i a >"$dir/log/mon.out" 2>&1
  ln -sf "$dir/run/mon.a.pid" "$dir/run/mon.pid"

  c() { timeout 60 ceph -c "$conf" "$@"; }
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=$(c osd new "$osd_uuid")
  mkdir -p "$dir/osd/osd.$osd_id"
  ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >"$dir/log/mkfs-osd.out" 2>&1
  ceph-osd -c "$conf" -i "$osd_id" >"$dir/log/osd.out" 2>&1
  ln -sf "$dir/run/osd.$osd_id.pid" "$dir/run/osd.pid"

  # Wait (bounded) for the OSD to be up before the gateway makes its pools.
  up=0
  for _ in $(seq 1 240); do
    if c osd stat 2>/dev/null | grep -q '1 up'; then up=1; break; fi
    sleep 0.5
  done
  [[ $up == 1 ]] || { echo "s3server: the OSD did not come up; see $dir/log" >&2; stop "$dir"; exit 1; }

  mkdir -p "$dir/run/rgw"
  radosgw -c "$conf" -n client.rgw >"$dir/log/rgw.out" 2>&1
  ln -sf "$dir/run/client.rgw.pid" "$dir/run/rgw.pid"

  endpoint="http://127.0.0.1:$rgw_port"
  ready=0
  for _ in $(seq 1 240); do
    if curl -s -o /dev/null "$endpoint/"; then ready=1; break; fi
    sleep 0.5
  done
  [[ $ready == 1 ]] || { echo "s3server: the gateway did not answer; see $dir/log" >&2; stop "$dir"; exit 1; }

  access=$(head -c 15 /dev/urandom | base32 | tr -dc 'A-Z0-9' | head -c 20)
  secret=$(head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 40)
  timeout 120 radosgw-admin -c "$conf" user create --uid=zelvo-test --display-name="Zelvo tests" \
    --access-key="$access" --secret-key="$secret" >"$dir/log/user.out" 2>&1
  (
    umask 077
    printf '%s' "$access" >"$dir/access-key"
    printf '%s' "$secret" >"$dir/secret-key"
  )
  # The bucket, with a request signed by curl's own Signature V4.
  code=$(curl -s -o "$dir/log/bucket.out" -w '%{http_code}' -X PUT -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 "aws:amz:default:s3" \
    --user "$access:$secret" "$endpoint/zelvo-test")
  [[ $code == 200 ]] || { echo "s3server: making the bucket answered $code; see $dir/log" >&2; stop "$dir"; exit 1; }
  printf '%s\n' "$endpoint" >"$dir/endpoint"
  printf 'default\n' >"$dir/region"
  printf 'zelvo-test\n' >"$dir/bucket"
}

# A fresh cluster now and then comes up without its OSD (it is refused by
# the new monitor with "wrong fsid"); another try from scratch works.
started=0
for attempt in 1 2 3; do
  # Not as an if's condition: there bash would ignore set -e inside.
  set +e
  (set -e; start_once)
  rc=$?
  set -e
  if [[ $rc == 0 ]]; then
    started=1
    break
  fi
  echo "s3server: try $attempt failed; see $dir/log-try$attempt" >&2
  stop "$dir"
  rm -rf "$dir/log-try$attempt"
  [[ -d "$dir/log" ]] && cp -r "$dir/log" "$dir/log-try$attempt"
done
[[ $started == 1 ]] || exit 1
endpoint=$(cat "$dir/endpoint")

owner=${3:-}
[[ "$owner" == parent ]] && owner=$PPID
if [[ -n "$owner" ]]; then
  # Detached from the caller's output, so that it does not hold a pipe open.
  nohup bash -c 'while kill -0 "$1" 2>/dev/null && [[ -f "$2/run/rgw.pid" ]]; do sleep 2; done; exec "$3" stop "$2"' \
    watcher "$owner" "$dir" "$(readlink -f "$0")" >/dev/null 2>&1 </dev/null &
fi
echo "$endpoint"
