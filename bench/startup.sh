#!/usr/bin/env bash
# Start-up benchmark: process start to the first window on the screen, and resident
# memory once the program stands idle, for the console, the launcher, a bare Qt
# window with six masked edits and cutecom, measured in one run under one X server.
# The programs take turns, one start each per round, so that a machine that gets
# busier or quieter during the run weighs on all of them alike.
#   bench/startup.sh [runs]          wall clock, median of runs (default 10)
#   bench/startup.sh --instructions  instructions up to the first window, counted by
#                                    callgrind: repeatable where the wall clock is not
# Build first: ./test.sh, or cmake --build build --target ZARN BaloMenu bench_bare_window.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=wall
[[ ${1:-} == --instructions ]] && { mode=instructions; shift; }
runs=${1:-10}
bin=build/bin

scratch=$(mktemp -d)
export XDG_CONFIG_HOME=$scratch/config XDG_STATE_HOME=$scratch/state
mkdir -p "$XDG_CONFIG_HOME/balo"
trap 'kill ${xvfb_pid:-} 2>/dev/null || true; rm -rf "$scratch"' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  # Xvfb picks a free display and writes its number once it takes clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset 3>"$scratch/display" 2>"$scratch/xvfb.log" &
  xvfb_pid=$!
  until [[ -s $scratch/display ]]; do sleep 0.05; done
  export DISPLAY=:$(head -1 "$scratch/display")
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }

wait_window() { # title, deadline in ms
  local end=$(($(now_ms) + $2))
  until xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; do
    (($(now_ms) < end)) || return 1
    sleep 0.002
  done
}

rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# Milliseconds that all threads of a process have run on a CPU so far: on a busy
# machine, a steadier yardstick than the wall clock, which also counts the waits
# for a turn on the CPU.
cpu_ms() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%d", ns / 1e6 }'; }

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# The programs: name, the title of the first window, the keys that lead on to the
# idle window, the command.
names=() titles=() keys=() commands=()
program() {
  names+=("$1") titles+=("$2") keys+=("$3") commands+=("$4")
}
program "bare Qt window (6 edits)" "Bare window" "" "$bin/bench_bare_window"
program "ZARN" "Selecting Sign ID" "Return Escape" "$bin/ZARN"
[[ -x $bin/BaloMenu ]] && program "BaloMenu" "BALO Main Menu" "" "$bin/BaloMenu"
command -v cutecom >/dev/null && program "cutecom" "CuteCom" "" "cutecom"

# One start of program i: prints the milliseconds to its first window; on the last
# round it also leads the program to its idle window and keeps its memory in rss[i].
declare -A times cpu rss
start_once() { # index, round
  local i=$1 round=$2 start pid key
  start=$(now_ms)
  ${commands[i]} >/dev/null 2>>"$scratch/errors" &
  pid=$!
  if ! wait_window "${titles[i]}" 10000; then
    kill $pid 2>/dev/null
    echo "${names[i]}: no window" >&2
    return
  fi
  times[$i]+="$(($(now_ms) - start)) "
  cpu[$i]+="$(cpu_ms $pid) "
  if ((round == runs - 1)); then
    for key in ${keys[i]}; do sleep 0.3 && xdotool key "$key"; done
    sleep 1
    rss[$i]=$(rss_mb $pid)
  fi
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null || true
}

wall_clock() {
  local round i bare
  for ((round = 0; round < runs; round++)); do
    for i in "${!names[@]}"; do start_once "$i" "$round"; done
  done
  echo "Start-up to first window (median of $runs runs, taken in turns): wall clock, CPU time"
  echo "of the program's threads by then, and resident memory when idle"
  printf '| %-24s | %8s | %8s | %8s | %8s | %8s |\n' program "ms" "× bare" "CPU ms" "× bare" "RSS MB"
  printf '|%s|%s|%s|%s|%s|%s|\n' -------------------------- ---------- ---------- ---------- ---------- ----------
  local ms cpums barecpu
  for i in "${!names[@]}"; do
    # shellcheck disable=SC2086
    ms=$(median ${times[$i]:-0}) cpums=$(median ${cpu[$i]:-0})
    [[ $i == 0 ]] && bare=$ms barecpu=$cpums
    printf '| %-24s | %8s | %8s | %8s | %8s | %8s |\n' "${names[i]}" "$ms" \
      "$(awk -v a="$ms" -v b="$bare" 'BEGIN { printf "%.2f", a / b }')" "$cpums" \
      "$(awk -v a="$cpums" -v b="$barecpu" 'BEGIN { printf "%.2f", a / b }')" "${rss[$i]:-}"
  done
  echo "(load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
}

# Waits until a process has stood idle for a second: less than 50 ms on a CPU.
wait_idle() { # pid
  local before after
  after=$(cpu_ms "$1")
  while :; do
    before=$after
    sleep 1
    after=$(cpu_ms "$1")
    ((after - before < 50)) && return
  done
}

# Instructions that program i runs up to its first window, painted: callgrind
# writes its counts once the window is on the screen and the program stands idle
# (under callgrind, and on a busy machine, the first paint can take seconds).
instructions_once() { # index
  local i=$1 out=$scratch/callgrind.$1 pid
  valgrind --tool=callgrind --callgrind-out-file="$out" ${commands[i]} >/dev/null 2>"$out.log" &
  pid=$!
  if ! wait_window "${titles[i]}" 120000; then
    kill $pid 2>/dev/null
    echo "${names[i]}: no window" >&2
    return
  fi
  wait_idle $pid
  callgrind_control --dump $pid >/dev/null 2>&1
  until [[ -s $out.1 ]] && grep -q '^totals:' "$out.1"; do sleep 0.1; done
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null || true
  awk '/^totals:/ { print $2 }' "$out.1"
}

instruction_counts() {
  command -v valgrind >/dev/null || { echo "startup.sh: --instructions needs valgrind" >&2; exit 2; }
  echo "Instructions up to the first window, painted (callgrind, millions)"
  printf '| %-24s | %10s | %8s |\n' program "M instr." "× bare"
  printf '|%s|%s|%s|\n' -------------------------- ------------ ----------
  local i count bare
  for i in "${!names[@]}"; do
    [[ ${names[i]} == cutecom ]] && continue
    count=$(instructions_once "$i")
    [[ $i == 0 ]] && bare=$count
    printf '| %-24s | %10s | %8s |\n' "${names[i]}" \
      "$(awk -v n="$count" 'BEGIN { printf "%.1f", n / 1e6 }')" \
      "$(awk -v a="$count" -v b="$bare" 'BEGIN { printf "%.2f", a / b }')"
  done
}

if [[ $mode == instructions ]]; then instruction_counts; else wall_clock; fi
