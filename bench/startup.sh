#!/usr/bin/env bash
# Start-up benchmark: process start to the first window on the screen, and resident
# memory once the program stands idle, for the console, the launcher, a bare Qt
# window with six masked edits and cutecom, measured in one run under one X server.
#   bench/startup.sh [runs]      (build first: ./test.sh or cmake --build build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
bin=build/bin

export XDG_CONFIG_HOME=$(mktemp -d)
mkdir -p "$XDG_CONFIG_HOME/balo"
trap 'kill ${xvfb_pid:-} 2>/dev/null || true; rm -rf "$XDG_CONFIG_HOME"' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  Xvfb :97 -screen 0 1280x1024x24 -noreset >/tmp/xvfb97.log 2>&1 & xvfb_pid=$!
  export DISPLAY=:97
  sleep 1
fi

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

wait_window() {  # title, deadline in ms
  local end=$(( $(now_ms) + $2 ))
  until xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; do
    (( $(now_ms) < end )) || return 1
    sleep 0.002
  done
}

rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# measure NAME FIRST_TITLE [keys to reach the idle window] -- command...
measure() {
  local name=$1 title=$2 keys=$3; shift 4
  local times=() rss=""
  for ((i = 0; i < runs; i++)); do
    local start=$(now_ms)
    "$@" >/dev/null 2>>/tmp/startup-bench.err & local pid=$!
    if ! wait_window "$title" 10000; then kill $pid 2>/dev/null; echo "$name: no window" >&2; return; fi
    times+=($(( $(now_ms) - start )))
    for key in $keys; do sleep 0.3; xdotool key "$key"; done
    sleep 1
    rss=$(rss_mb $pid)
    kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  done
  local median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf '| %-22s | %8s | %8s |\n' "$name" "$median" "$rss"
}

echo "Start-up to first window (median of $runs runs) and resident memory when idle"
printf '| %-22s | %8s | %8s |\n' program "ms" "RSS MB"
printf '|%s|%s|%s|\n' ------------------------ ---------- ----------
measure "bare Qt window (6 edits)" "Bare window" "" -- $bin/bench_bare_window
measure "ZARN" "Selecting Sign ID" "Return Escape" -- $bin/ZARN
[[ -x $bin/BaloMenu ]] && measure "BaloMenu" "BALO Main Menu" "" -- $bin/BaloMenu
command -v cutecom >/dev/null && measure "cutecom" "CuteCom" "" -- cutecom
