#!/bin/sh
# `cmake --install` puts the program, its .desktop file (registered for
# "durizud:" links) and its icon where desktops look for them.
#   install_test.sh BUILD_DIR
set -eu
# Every check below runs; a missing tool fails the test instead of skipping
# the check (scripts/deps.sh installs them).
for tool in desktop-file-validate file; do
  command -v "$tool" >/dev/null 2>&1 || { echo "install_test: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
fail() { echo "install_test: $*" >&2; exit 1; }
[ -x "$prefix/bin/zelvo-desktop" ] || fail "bin/zelvo-desktop missing"
desktop="$prefix/share/applications/zelvo-desktop.desktop"
[ -f "$desktop" ] || fail "zelvo-desktop.desktop missing"
grep -qx 'MimeType=x-scheme-handler/durizud;application/octet-stream;text/plain;' "$desktop" || fail "no durizud scheme handler, or not offered for files"
grep -qx 'Exec=zelvo-desktop %U' "$desktop" || fail "Exec line"
grep -qx 'Icon=zelvo-desktop' "$desktop" || fail "Icon line"
# The validator prints warnings without failing; a warning counts here too.
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
icon="$prefix/share/icons/hicolor/256x256/apps/zelvo-desktop.png"
[ -f "$icon" ] || fail "icon missing"
case "$(file -b "$icon")" in "PNG image data, 256 x 256"*) ;; *) fail "icon is not a 256 by 256 PNG";; esac
"$prefix/bin/zelvo-desktop" --version | grep -qx 'Zelvo 0.1.2' || fail "installed program does not run"
echo "install_test: ok"
