#!/usr/bin/env bash
# Installs what is missing, builds the programs it starts, and starts the menu
# launcher with a virtual sign on COM1 of a demo settings directory (your own
# settings stay untouched). Options after ./run.sh go to the virtual sign.
set -euo pipefail
cd "$(dirname "$0")"

# ./run.sh --board: the head office's board over a demo chain of two sites.
if [[ "${1:-}" == --board ]]; then
  exec bash tools/board-demo.sh
fi

# Builds the given targets and the libraries they link, nothing else: no test,
# no benchmark. A build folder made here starts with the tests off, so that its
# first configuration does not even look at them; ./test.sh turns them on in the
# same folder, and what either script compiled stays valid for the other.
build() { # target...
  local testing=()
  [[ -f build/CMakeCache.txt ]] || testing=(-DBUILD_TESTING=OFF)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${testing[@]}" >/dev/null
  cmake --build build -j"$(nproc)" --target "$@"
}

# A display for the windows: the desktop's, or else a virtual one, on a display
# number that Xvfb picks itself and ended with this script.
ensure_display() {
  [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]] && return
  local number
  number=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset 3>"$number" >/dev/null 2>&1 &
  xvfb_pid=$!
  until [[ -s $number ]]; do sleep 0.05; done
  export DISPLAY=:$(head -1 "$number")
  rm -f "$number"
  echo "No display found: started a virtual one (Xvfb $DISPLAY)."
}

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

start_sign() { # options for the virtual sign...
  clear_leftover_link "$demo/balo/COM1"
  build/bin/VirtualSign --com 1 "$@" &
  sign_pid=$!
  sleep 1
  if ! kill -0 "$sign_pid" 2>/dev/null; then
    echo "The virtual sign did not start (see its message above)." >&2
    exit 1
  fi
}

cleanup() {
  [[ -n "${sign_pid:-}" ]] && kill "$sign_pid" 2>/dev/null
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null
  true
}
trap cleanup EXIT

bash tools/install-deps.sh

# Every program: what the demo starts (the launcher, the console behind its
# "ZARN" button, the sign), and zarnctl, zarnd and zarnboard, so that the
# README's examples work and `cmake --install build` has all it installs.
build programs

demo=${BALO_DEMO_DIR:-$PWD/build/demo-config}
mkdir -p "$demo/balo"
export XDG_CONFIG_HOME=$demo
ensure_display
start_sign "$@"
build/bin/BaloMenu
