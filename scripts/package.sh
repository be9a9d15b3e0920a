#!/usr/bin/env bash
# Builds the Debian package of Tessavel: a release build in BUILD (default build-package), then
# `cpack -G DEB` there. The package's dependencies are computed from the binaries
# (dpkg-shlibdeps) plus x264 and mediainfo. Prints the path of the .deb as its last line.
#
#   scripts/package.sh [BUILD]
#
# Install it with `apt-get install ./BUILD/tessavel_3.6.0.0_amd64.deb`, remove it with
# `apt-get remove tessavel`.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}

if [ "${TESSAVEL_SKIP_SETUP:-0}" != 1 ]; then
  scripts/setup.sh
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSAVEL_TESTS=OFF -DTESSAVEL_SANITIZE=OFF \
  >/dev/null
nice cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/tessavel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tessavel_*.deb)
echo "$(realpath "$deb")"
