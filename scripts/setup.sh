#!/usr/bin/env bash
# Installs every package Tessavel needs to build, run and test on Debian 12.
# Safe to run again: it installs only what is missing.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake make pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools libgl-dev libqt6dbus6
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libzimg-dev
  libgtest-dev fp-utils
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # the real encoders and probes the program drives
  x264 mediainfo
  # run and test: clips, a real X server, screenshots
  ffmpeg xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core qt6-qpa-plugins
  procps dbus locales
  # the Debian package and its checks (scripts/package.sh, scripts/package-check.sh)
  dpkg-dev file lintian desktop-file-utils appstream xdg-utils libglib2.0-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A Russian locale (decimal comma) for the tests that check number parsing and the Russian window.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf8$'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  $SUDO locale-gen
fi

# An ordinary user for the tests whose checks root cannot make (a read-only file or folder stops
# only an ordinary user): they run those checks again as this user. No login, no home folder.
if ! id tessavel-test >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    tessavel-test
fi
