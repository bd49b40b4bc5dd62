#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# The one install list of the project: the run and test commands both call it.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev
  libcurl4-openssl-dev libcpp-httplib-dev curl
  libproxy-dev libproxy1-plugin-gsettings gsettings-desktop-schemas
  libsecret-1-dev gnome-keyring gcr dbus dbus-bin dbus-x11 libsecret-tools
  libcli11-dev libicu-dev
  media-types file
  desktop-file-utils lintian appstream dpkg-dev
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev qt6-translations-l10n libx11-dev
  qt6-gtk-platformtheme
  xvfb xauth trayer xdotool x11-utils xclip imagemagick fonts-dejavu-core dunst
  chromium
  radosgw ceph-mon ceph-osd ceph-common
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The seal format's cross-check runs under Node.js; any recent node will do.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
# The in-program tests install their npm packages (tests/desktop/ui).
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Azure Blob emulator the development service's Azure backend is tested
# against: Azurite, pinned with its lock in tests/azurite.
azurite="$(dirname "$0")/../tests/azurite"
if [ ! -x "$azurite/node_modules/.bin/azurite-blob" ]; then
  (cd "$azurite" && npm ci --no-audit --no-fund --silent)
fi
