#!/bin/sh
# Runs the recipient page test: the real development service, boxes shared
# by the real engine, Debian's headless chromium driven by playwright-core.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ui="$here/../../../tests/desktop/ui"
command -v node >/dev/null 2>&1 || { echo "recipient/run.sh: node is missing (scripts/deps.sh installs it)" >&2; exit 1; }
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || { echo "recipient/run.sh: chromium is missing (scripts/deps.sh installs it)" >&2; exit 1; }
[ -d "$ui/node_modules/playwright-core" ] || (cd "$ui" && npm ci --no-audit --no-fund --silent)
cd "$here"
if [ "$#" -eq 0 ]; then set -- *.test.mjs; fi
NODE_PATH="$ui/node_modules" exec node --test --test-concurrency=1 "$@"
