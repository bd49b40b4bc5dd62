#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts the
# development service on loopback (http://127.0.0.1:8787) with its state in
# ~/.local/share/zelvo-devserver. The desktop window joins once the desktop
# host is built; until then this is what there is to run. Stop with Ctrl-C.
# Extra arguments go to zelvo-devserver (see devserver/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zelvo-devserver zelvo-desktop

data="${ZELVO_DEVSERVER_DATA:-$HOME/.local/share/zelvo-devserver}"
mkdir -p "$data"
exec build/default/devserver/zelvo-devserver --data "$data" "$@"
