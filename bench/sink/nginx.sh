#!/usr/bin/env bash
# A WebDAV sink for benchmarks: Debian's nginx taking PUTs on a free
# loopback port, with its own configuration, logs and files in DIR (no file
# of the system's nginx is read or written).
#
#   nginx.sh start DIR   starts it; prints "PORT PID" once it is listening
#                        ("PORT PID TLSPORT" with SINK_CERT and SINK_KEY).
#                        PUT /any/path stores the body under DIR/root/any/path.
#   nginx.sh stop DIR    stops it and waits until it is gone.
#
# SINK_CERT and SINK_KEY (PEM files) make it also take https on a second
# loopback port, with that certificate; the same files either way.
# SINK_WORKERS sets nginx's worker processes (default 4). Put DIR on a tmpfs
# (/dev/shm) for a sink that the disk does not slow, or on the disk the
# contender writes to for a sink that pays the same page cache; nginx
# writes each body to a temporary file and renames it into place, without
# syncing it.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR | stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
cmd="$1"
dir="$(mkdir -p "$2" && cd "$2" && pwd)"
nginx_bin="${NGINX:-/usr/sbin/nginx}"
dav_ext_so="${NGINX_DAV_EXT:-/usr/lib/nginx/modules/ngx_http_dav_ext_module.so}"

stop() {
  [ -s "$dir/nginx.pid" ] || return 0
  local pid
  pid="$(cat "$dir/nginx.pid")"
  kill -QUIT "$pid" 2>/dev/null || true
  # A graceful stop finishes requests in flight; bounded, then forced.
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/nginx.pid"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  command -v "$nginx_bin" >/dev/null || { echo "nginx.sh: $nginx_bin not found (apt-get install nginx)" >&2; exit 1; }
  [ ! -s "$dir/nginx.pid" ] || { echo "nginx.sh: a sink already runs in $dir" >&2; exit 1; }
  mkdir -p "$dir/root" "$dir/tmp"
  local user=""
  # Started as root, the workers would become "nobody" and could not write
  # into DIR; they keep the caller's user instead.
  [ "$(id -u)" -ne 0 ] || user="user root root;"
  # rclone's WebDAV remote reads a file's properties back after each put:
  # PROPFIND comes from Debian's dav-ext module (libnginx-mod-http-dav-ext).
  local davext="" davextMethods=""
  if [ -f "$dav_ext_so" ]; then
    davext="load_module $dav_ext_so;"
    davextMethods="dav_ext_methods PROPFIND OPTIONS;"
  fi
  # The port is picked free, then bound by nginx; another process can take
  # it in between, so a failed bind tries another, a bounded number of times.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    local port tport="" tls=""
    port="$(free_port)"
    if [ -n "${SINK_CERT:-}" ]; then
      tport="$(free_port)"
      tls="listen 127.0.0.1:$tport ssl; ssl_certificate $SINK_CERT; ssl_certificate_key $SINK_KEY;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:sink:1m;"
    fi
    cat >"$dir/nginx.conf" <<CONF
$davext
$user
worker_processes ${SINK_WORKERS:-4};
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  keepalive_requests 100000;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$port;
    $tls
    root $dir/root;
    location / {
      dav_methods PUT DELETE MKCOL;
      $davextMethods
      create_full_put_path on;
      dav_access user:rw;
    }
  }
}
CONF
    if "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log"; then
      # The master writes its pid once its sockets are bound; wait for a PUT to land.
      for _ in $(seq 200); do
        if [ -s "$dir/nginx.pid" ] &&
          curl -fsS -o /dev/null -T /dev/null "http://127.0.0.1:$port/.sink-ready" 2>/dev/null; then
          rm -f "$dir/root/.sink-ready"
          echo "$port $(cat "$dir/nginx.pid")${tport:+ $tport}"
          return 0
        fi
        sleep 0.05
      done
      stop
    fi
  done
  echo "nginx.sh: nginx did not start; see $dir/error.log" >&2
  exit 1
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
