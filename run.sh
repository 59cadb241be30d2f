#!/usr/bin/env bash
# Installs what is missing, builds, and starts the menu launcher with a virtual
# sign on COM1 of a demo settings directory (your own settings stay untouched).
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

demo=${BALO_DEMO_DIR:-$PWD/build/demo-config}
mkdir -p "$demo/balo"
export XDG_CONFIG_HOME=$demo

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting a virtual one (Xvfb :99)."
  Xvfb :99 -screen 0 1280x1024x24 -noreset >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
fi

cleanup() { [[ -n "${sign_pid:-}" ]] && kill "$sign_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [[ -x build/bin/VirtualSign ]]; then
  rm -f "$demo/balo/COM1"  # a link left behind by an earlier demo that was killed
  build/bin/VirtualSign --com 1 "$@" &
  sign_pid=$!
  sleep 1
fi
build/bin/BaloMenu
