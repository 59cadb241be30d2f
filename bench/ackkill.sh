#!/usr/bin/env bash
# Kills zarnd with SIGKILL right after its acknowledgement of a command has left
# for the broker (a preloaded shim kills the process as the write that carries
# the PUBACK returns), starts it again, and counts the commands that were lost
# (no result) or answered twice. N rounds (default 150):
#   bench/ackkill.sh [N]
# Needs a build (build/bin/zarnd, build/bin/VirtualSign), mosquitto and cc.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-150}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The shim: armed by a file, it kills the process once a write or send that
# holds a PUBACK (0x40 0x02, then the packet id) has gone out.
cat >"$work/ackkill.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
static void killIfAck(const void* buffer, ssize_t n) {
  const unsigned char* bytes = buffer;
  const char* arm = getenv("ACKKILL_ARM");
  if (n < 4 || !arm || access(arm, F_OK) != 0) return;
  for (ssize_t i = 0; i + 3 < n; ++i)
    if (bytes[i] == 0x40 && bytes[i + 1] == 0x02) { unlink(arm); kill(getpid(), SIGKILL); }
}
ssize_t write(int fd, const void* buffer, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "write");
  ssize_t n = real(fd, buffer, size);
  killIfAck(buffer, n);
  return n;
}
ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int);
  if (!real) real = dlsym(RTLD_NEXT, "send");
  ssize_t n = real(fd, buffer, size, flags);
  killIfAck(buffer, n);
  return n;
}
C
cc -shared -fPIC -O2 -o "$work/ackkill.so" "$work/ackkill.c" -ldl

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/mosquitto.conf" <<CONF
user $(id -un)
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/
log_dest file $work/mosquitto.log
CONF
/usr/sbin/mosquitto -c "$work/mosquitto.conf" &
pids+=($!)
mkdir -p "$work/config/balo" "$work/state"
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
build/bin/VirtualSign --id 5 >"$work/sign.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -e $work/config/balo/COM1 ]] && break; sleep 0.1; done
stdbuf -oL mosquitto_sub -p "$port" -q 1 -t 'balo/ack/sign/5/result' >"$work/results" &
pids+=($!)

gone() { for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done; return 1; }

start_gateway() {
  LD_PRELOAD=$work/ackkill.so ACKKILL_ARM=$work/armed build/bin/zarnd --site ack --broker "mqtt://127.0.0.1:$port" --port 1 --speed 9600 \
    --state-dir "$work/state/zarnd" 2>>"$work/zarnd.log" &
  gateway=$!
  disown "$gateway" # its SIGKILL is expected: no job report for it
  for _ in $(seq 200); do
    grep -q "commands arrive on" "$work/zarnd.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "ackkill: the gateway did not come up" >&2
  exit 1
}

answered_before=0
resumed=0
for round in $(seq "$rounds"); do
  : >"$work/zarnd.log"
  start_gateway
  sleep 0.3 # its own retained status and "online" come back and are acknowledged first
  touch "$work/armed"
  mosquitto_pub -p "$port" -q 1 -t balo/ack/sign/5/cmd -m "{\"op\":\"dim\",\"level\":2,\"request_id\":\"k$round\"}"
  gone "$gateway" || { echo "ackkill: no acknowledgement in 10 s" >&2; exit 1; } # killed by the shim
  grep -q "\"k$round\"" "$work/results" && answered_before=$((answered_before + 1))
  # Started again, it runs what its journal holds and answers.
  : >"$work/zarnd.log"
  start_gateway
  grep -q "taken before the restart run now" "$work/zarnd.log" && resumed=$((resumed + 1))
  for _ in $(seq 200); do grep -q "\"k$round\"" "$work/results" && break; sleep 0.05; done
  kill "$gateway"
  gone "$gateway"
done

lost=0
twice=0
for round in $(seq "$rounds"); do
  n=$(grep -c "\"request_id\":\"k$round\"" "$work/results" || true)
  ((n == 0)) && lost=$((lost + 1))
  ((n > 1)) && twice=$((twice + 1))
done
echo "ackkill: $rounds kills right after the broker's acknowledgement: $lost lost, $twice answered more than once"
echo "ackkill: $resumed run from the journal after the restart, $answered_before answered before the kill"
