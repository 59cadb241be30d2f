#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
# Sourced by run.sh and test.sh; safe to run again (it skips what is there).
set -euo pipefail

BALO_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev
  qt6-qpa-plugins
  xvfb xauth x11-apps imagemagick
  fonts-liberation fonts-noto-cjk
  clang libclang-rt-14-dev
  hyperfine socat xdotool cutecom valgrind
  dpkg-dev lintian desktop-file-utils appstream librsvg2-bin
  mosquitto mosquitto-clients openssl ca-certificates
  ser2net
  libqt6sql6-sqlite libqt6sql6-psql postgresql sqlite3
  systemd libsystemd-dev prometheus
  qt6-httpserver-dev qt6-websockets-dev
  chromium
)
# Node.js and npm for the board's browser tests: Debian's, unless a Node.js
# that brings its own npm is already installed.
command -v npm >/dev/null 2>&1 || BALO_PACKAGES+=(nodejs npm)

missing=()
for p in "${BALO_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. As root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi
