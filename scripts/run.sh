#!/usr/bin/env bash
# The run command: installs what is missing, builds the program (a
# development build: development sign-in, the development service as its
# default server), starts the development service on loopback
# (http://127.0.0.1:8787, its state in ~/.local/share/zelvo-devserver) and
# opens the program. Quitting the program stops the service.
# Extra arguments go to zelvo-desktop (files or a hand-off link to offer).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zelvo-devserver zelvo-desktop

data="${ZELVO_DEVSERVER_DATA:-$HOME/.local/share/zelvo-devserver}"
mkdir -p "$data"
build/default/devserver/zelvo-devserver --data "$data" --addr 127.0.0.1:8787 &
devserver=$!
trap 'kill "$devserver" 2>/dev/null || true; wait "$devserver" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

# The program's window needs a display; without one say so rather than
# fail deep inside the window toolkit.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (\$DISPLAY and \$WAYLAND_DISPLAY are unset); start it from a desktop session, or under Xvfb" >&2
  exit 1
fi
status=0
build/default/src/desktop/zelvo-desktop "$@" || status=$?
exit "$status"
