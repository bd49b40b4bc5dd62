#!/bin/sh
# Runs a test program against a real gnome-keyring-daemon on a private D-Bus
# session bus, with a throwaway home, so that the tests never touch the
# user's own keyring and need no desktop session, X display or login.
#   with_keyring.sh PROGRAM [ARGS...]
set -eu

for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "with_keyring.sh: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
for d in home run data config cache; do mkdir -m 700 "$scratch/$d"; done

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" ZELVO_PRIVATE_KEYRING=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# Inside the session: start the daemon with a fresh login keyring unlocked
# by the password on its standard input (it becomes the default
# collection), wait until it owns the Secret Service name, run the program.
# The daemon leaves with the bus when the session ends.
status=0
dbus-run-session -- sh -c '
  printf %s zelvo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null || {
    echo "with_keyring.sh: gnome-keyring-daemon did not start" >&2; exit 1; }
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    # A bound for a daemon that never comes up, wide enough for a loaded machine.
    [ "$tries" -lt 600 ] || { echo "with_keyring.sh: no Secret Service on the private bus" >&2; exit 1; }
    sleep 0.1
  done
  "$@"
' with_keyring "$@" || status=$?
exit "$status"
