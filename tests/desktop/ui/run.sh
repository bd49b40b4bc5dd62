#!/bin/sh
# Runs the in-program tests: two Xvfb displays (one with trayer as its
# system tray, one without a tray), a private D-Bus session with a real
# Secret Service, and node's test runner over the test files given (all
# *.test.mjs when none). The programs' paths come in the environment (see
# tests/desktop/CMakeLists.txt).
#   run.sh [FILE.test.mjs ...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb trayer xdotool xwininfo xprop xclip import node dunst dunstctl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -d "$here/node_modules/playwright-core" ] || (cd "$here" && npm ci --no-audit --no-fund --silent)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-ui-run-XXXXXX")
: >"$scratch/pids"
tests=""
cleanup() {
  # The tests run in a session of their own: ending it ends every program
  # they started, the web engine's helpers included.
  [ -z "$tests" ] || kill -- "-$tests" 2>/dev/null || true
  for p in $(cat "$scratch/pids"); do kill "$p" 2>/dev/null || true; done
  for p in $(cat "$scratch/pids"); do while kill -0 "$p" 2>/dev/null; do sleep 0.1; done; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

# A display of its own: Xvfb picks a free number and writes it to a pipe.
xvfb() {
  fifo="$scratch/displayfd.$1"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  echo "$!" >>"$scratch/pids"
  read -r n <"$fifo"
  echo ":$n"
}
tray_display=$(xvfb tray)
bare_display=$(xvfb bare)

DISPLAY=$tray_display trayer --edge top --align right --widthtype pixel --width 120 \
  --heighttype pixel --height 28 >/dev/null 2>&1 &
trayer=$!
echo "$trayer" >>"$scratch/pids"
# Until trayer's panel exists there is no tray to dock into.
until DISPLAY=$tray_display xwininfo -root -tree 2>/dev/null | grep -q '"panel": ("panel" "trayer")'; do
  kill -0 "$trayer" 2>/dev/null || { echo "run.sh: trayer ended" >&2; exit 1; }
  sleep 0.1
done

# In a sanitizer build the program runs inside Qt's web engine, whose own
# code trips the leak and sized-delete checks; our code's leaks are the
# unit suites' business.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:new_delete_type_mismatch=0"
export ZELVO_TRAY_DISPLAY="$tray_display" ZELVO_BARE_DISPLAY="$bare_display"
export ZELVO_UI_TMP="$scratch"
# Every folder the tests make (homes, data folders, files to send) lives in
# the scratch folder, so it goes with it however a test ends.
export TMPDIR="$scratch"
cd "$here"
if [ "$#" -eq 0 ]; then set -- *.test.mjs; fi
# The Secret Service and its session bus come from with_keyring.sh, which
# also gives the programs a throwaway home.
setsid "$ZELVO_WITH_KEYRING" node --test --test-concurrency=1 "$@" &
tests=$!
status=0
wait "$tests" || status=$?
tests=""
exit "$status"
