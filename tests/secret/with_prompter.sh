#!/bin/sh
# Runs a test program against a real gnome-keyring-daemon on a private D-Bus
# session (with_keyring.sh) whose unlock prompts appear on a display of
# their own: an Xvfb that this script starts, where the keyring's real
# prompter (gcr-prompter, started by the bus when the daemon asks) shows its
# window. The program finds the display in ZELVO_PROMPT_DISPLAY and answers
# the window with xdotool, or leaves it open.
#   with_prompter.sh PROGRAM [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool dbus-update-activation-environment; do
  command -v "$tool" >/dev/null 2>&1 || { echo "with_prompter.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -x /usr/libexec/gcr-prompter ] || { echo "with_prompter.sh: gcr-prompter is missing (scripts/deps.sh installs gcr)" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-prompter-XXXXXX")
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    while kill -0 "$xvfb" 2>/dev/null; do sleep 0.1; done
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

# A display of its own: Xvfb picks a free number and writes it to a pipe.
mkfifo "$scratch/displayfd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/displayfd" >/dev/null 2>&1 &
xvfb=$!
read -r n <"$scratch/displayfd"
export ZELVO_PROMPT_DISPLAY=":$n"

# Inside the keyring's session, the bus starts the prompter with the display.
status=0
sh "$here/with_keyring.sh" sh -c '
  dbus-update-activation-environment DISPLAY="$ZELVO_PROMPT_DISPLAY" >/dev/null 2>&1 || {
    echo "with_prompter.sh: the bus took no display for its prompter" >&2; exit 1; }
  exec "$@"
' with_prompter "$@" || status=$?
exit "$status"
