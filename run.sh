#!/usr/bin/env bash
# Installs what is missing, builds, and starts the menu launcher with a virtual
# sign on COM1 of a demo settings directory (your own settings stay untouched).
set -euo pipefail
cd "$(dirname "$0")"

# ./run.sh --board: the head office's board over a demo chain of two sites.
if [[ "${1:-}" == --board ]]; then
  exec bash tools/board-demo.sh
fi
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

# A virtual sign links COM1 to its own descriptor under /proc/<pid>/fd, a name
# that is gone once the sign is. Such a dangling link in the demo's folder is
# what a killed demo left behind, and only that is removed: anything else at
# COM1 stays, and the sign then says what is there.
clear_leftover_link() {
  local link=$1
  if [[ -L $link && ! -e $link && $(readlink "$link") =~ ^/proc/[0-9]+/fd/[0-9]+$ ]]; then
    rm -f "$link"
  fi
}

if [[ -x build/bin/VirtualSign ]]; then
  clear_leftover_link "$demo/balo/COM1"
  build/bin/VirtualSign --com 1 "$@" &
  sign_pid=$!
  sleep 1
  if ! kill -0 "$sign_pid" 2>/dev/null; then
    echo "The virtual sign did not start (see its message above)." >&2
    exit 1
  fi
fi
build/bin/BaloMenu
