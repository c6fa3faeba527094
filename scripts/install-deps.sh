#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -eu
pkgs="
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libicu-dev libpng-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox xdotool wmctrl x11-utils x11-xserver-utils xkb-data imagemagick librsvg2-bin icnsutils
  python3 time dbus dbus-x11 at-spi2-core
  python3-gi weston
  desktop-file-utils xdg-utils
  libcurl4-openssl-dev libssl-dev libsodium-dev libarchive-dev minisign openssl gir1.2-atspi-2.0
  clang libclang-rt-14-dev
  acl
"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
