#!/bin/sh
# Runs the page-alone tests: the page's files in Debian's headless chromium
# with a stand-in runtime (no program, no display).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null 2>&1 || { echo "alone/run.sh: node is missing (scripts/deps.sh installs it)" >&2; exit 1; }
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || { echo "alone/run.sh: chromium is missing (scripts/deps.sh installs it)" >&2; exit 1; }
[ -d "$here/../node_modules/playwright-core" ] || (cd "$here/.." && npm ci --no-audit --no-fund --silent)
cd "$here"
if [ "$#" -eq 0 ]; then set -- *.test.mjs; fi
exec node --test --test-concurrency=1 "$@"
