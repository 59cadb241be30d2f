#!/usr/bin/env bash
# Takes the AppStream screenshot of ZARN's main window (screenshots/zarn-main.png)
# from the virtual-sign demo on a private Xvfb display: a price board's captions,
# a virtual sign holding today's prices, and ZARN uploading them at start.
#   packaging/screenshot.sh [build-dir]
# Needs Xvfb, xdotool and ImageMagick's import (tools/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build}")/bin
out=$PWD/packaging/screenshots/zarn-main.png

scratch=$(mktemp -d)
pids=()
cleanup() {  # the programs first, their X server last
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$scratch/config
mkdir -p "$XDG_CONFIG_HOME/balo"
cat >"$XDG_CONFIG_HOME/balo/ZARN.INI" <<'INI'
[Send]
PORT=0
SPEED=6
[Screen]
caption1=Super 95
caption2=Super 98
caption3=Diesel
caption4=Diesel Plus
caption5=LPG
caption6=AdBlue
INI

# Xvfb picks a free display and writes its number to fd 3 once it is ready.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [[ -s "$scratch/display" ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$scratch/display")
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

XDG_RUNTIME_DIR=$scratch "$bin/VirtualSign" --id 7 --com 1 \
  --values "   1.74,   1.86,   1.65,   1.70,   0.99,   0.80" >/dev/null &
pids+=($!)
for _ in $(seq 50); do [[ -L "$XDG_CONFIG_HOME/balo/COM1" ]] && break; sleep 0.1; done

XDG_RUNTIME_DIR=$scratch "$bin/ZARN" &
pids+=($!)
# Sign ID 00 would not reach sign 07: pick it, then say yes to the upload.
xdotool search --sync --name '^Selecting Sign ID$' >/dev/null
sleep 0.5
xdotool key --delay 50 0 7 Return
xdotool search --sync --name '^資訊$' >/dev/null
sleep 0.5
xdotool key Return
main=$(xdotool search --sync --onlyvisible --name '^ZARN$' | head -n 1)
sleep 3  # the 300 ms pause, the request, the reply, the repaint
import -window "$main" "$out"
echo "$out"
