#!/usr/bin/env bash
# Builds the Debian package zelvo-desktop_VERSION_ARCH.deb in build/package
# from a fresh release tree: only the two programs and their files, with
# Debian's hardening flags. Build settings go through as CMake options, the
# organisation's server first of all:
#   scripts/package.sh -DZELVO_DEFAULT_SERVER_URL=https://zelvo.organisatie.nl
# Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/package
rm -rf "$dir"
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; the fortified functions come with them.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake --preset package "$@" >/dev/null
# The package is a release build whatever was passed: no development
# sign-in, no developer tools.
grep -qx "inline constexpr bool kDev = false;" "$dir/generated/base/build_settings.h" || { echo "package.sh: not a release build" >&2; exit 1; }
cmake --build --preset package -j "${JOBS:-$(nproc)}" --target zelvo-desktop zelvo zelvo_package_files >/dev/null
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/zelvo-desktop_*.deb
