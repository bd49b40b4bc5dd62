#!/usr/bin/env bash
# Checks a built Debian package as a user's machine would meet it: lintian,
# the desktop entry's and the AppStream metadata's validators (any warning
# fails), the files a desktop looks for, a release build's settings, and
# the two programs run from the unpacked package (the window's self-test
# under Xvfb with a private session bus and keyring).
#   check.sh PACKAGE.deb [EXPECTED_DEFAULT_SERVER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
server=${2:-}
for tool in lintian desktop-file-validate appstreamcli dpkg-deb Xvfb file; do
  command -v "$tool" >/dev/null 2>&1 || { echo "check.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
fail() { echo "package check: $*" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-package-XXXXXX")
xpid=""
cleanup() {
  [ -z "$xpid" ] || kill "$xpid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# lintian: errors and warnings fail; informational notes are printed.
lintian --display-info --fail-on error,warning "$deb" || fail "lintian reports the lines above"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6webenginewidgets6' || fail "Depends lacks the web engine: $(dpkg-deb -f "$deb" Depends)"

for f in usr/bin/zelvo-desktop usr/bin/zelvo; do [ -x "$root/$f" ] || fail "$f missing"; done
for f in usr/share/applications/zelvo-desktop.desktop usr/share/metainfo/nl.zelvo.desktop.metainfo.xml \
  usr/share/man/man1/zelvo-desktop.1.gz usr/share/man/man1/zelvo.1.gz \
  usr/share/bash-completion/completions/zelvo usr/share/icons/hicolor/scalable/apps/zelvo-desktop.svg \
  usr/share/doc/zelvo-desktop/copyright; do
  [ -f "$root/$f" ] || fail "$f missing"
done
for size in 16 22 24 32 48 64 128 256 512; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/zelvo-desktop.png"
  case "$(file -b "$icon")" in "PNG image data, $size x $size"*) ;; *) fail "icon ${size}x${size}: $(file -b "$icon")";; esac
done

report=$(desktop-file-validate "$root/usr/share/applications/zelvo-desktop.desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/nl.zelvo.desktop.metainfo.xml" \
  || fail "appstreamcli validate reports the lines above"

# The completion offers the commands.
words=$(bash -c 'source "$1"; COMP_WORDS=(zelvo re); COMP_CWORD=1; _zelvo; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/zelvo")
[ "$words" = "resume revoke" ] || fail "completion of \"zelvo re\": \"$words\""

"$root/usr/bin/zelvo" --version | grep -qx 'Zelvo [0-9.]*' || fail "zelvo --version: $("$root/usr/bin/zelvo" --version 2>&1)"

# The window's self-test, on a display of its own and a private session
# bus with a keyring (as a desktop session has them).
exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 980x740x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; kill -0 "$xpid" 2>/dev/null || fail "Xvfb ended"; sleep 0.1; done
[ -s "$scratch/display" ] || fail "Xvfb gave no display number"
display=":$(head -n1 "$scratch/display")"
# (with_keyring.sh gives each run a home of its own and clears the display.)
out=$("$here/../secret/with_keyring.sh" env DISPLAY="$display" "$root/usr/bin/zelvo-desktop" --selftest 2>&1) || fail "zelvo-desktop --selftest from the package: $out"
echo "$out"

# Without a configuration of its own, the program uses the server it was
# built with.
if [ -n "$server" ]; then
  status=$("$here/../secret/with_keyring.sh" "$root/usr/bin/zelvo" status --json 2>/dev/null) || true
  case "$status" in *"\"serverUrl\":\"$server\""*) ;; *) fail "zelvo status: not the built-in server $server: $status";; esac
fi
echo "package check: ok ($(basename "$deb"))"
