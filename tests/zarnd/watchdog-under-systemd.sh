#!/usr/bin/env bash
# A zarnd that stops moving is restarted by systemd's watchdog. systemd is not
# PID 1 here, so the test runs systemd's own service manager (systemd --user)
# in a mount namespace of its own, with a /run of its own in which the manager
# finds what it looks for, and starts zarnd in it as a transient service with
# the unit's Type=, NotifyAccess= and Restart= (WatchdogSec= shortened to 2 s).
# It checks that the heartbeat keeps the gateway running, then stops it with
# SIGSTOP and waits for the watchdog to kill it and systemd to start it again.
#   watchdog-under-systemd.sh ZARND UNIT_TEMPLATE
# Exit 77 (skipped) without root, unshare or systemd.
set -euo pipefail
zarnd=$1
unit=$2

if [[ ${BALO_IN_NAMESPACE:-} != 1 ]]; then
  if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null || ! command -v systemd-run >/dev/null ||
    [[ ! -x /lib/systemd/systemd ]]; then
    echo "skipped: needs root, unshare and systemd"
    exit 77
  fi
  BALO_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

scratch=$(mktemp -d)
manager=
# The cgroup trees are the host's, shared by every service manager on it: each
# run puts its manager in a cgroup of its own, and gives its unit a name of its
# own, so that two runs at once (two builds' suites) never stop each other's
# gateway.
group=balo-watchdog-$$
service=zarnd-watchdog-$$.service
hierarchies=()
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
  [[ -w $hierarchy/cgroup.procs ]] && mkdir "$hierarchy/$group" 2>/dev/null &&
    echo "$BASHPID" >"$hierarchy/$group/cgroup.procs" && hierarchies+=("$hierarchy")
done
cleanup() {
  systemctl --user stop "$service" >/dev/null 2>&1 || true
  [[ -n $manager ]] && kill "$manager" 2>/dev/null && wait "$manager" 2>/dev/null
  for hierarchy in "${hierarchies[@]}"; do
    echo "$BASHPID" >"$hierarchy/cgroup.procs" 2>/dev/null || true
    find "$hierarchy/$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- zarnd's log:" >&2
  cat "$scratch/zarnd.log" >&2 || true
  exit 1
}

mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system /run/user/0 /run/lock
export XDG_RUNTIME_DIR=/run/user/0
/lib/systemd/systemd --user >"$scratch/manager.log" 2>&1 &
manager=$!
for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/systemd/private ]] && break; sleep 0.1; done
[[ -S $XDG_RUNTIME_DIR/systemd/private ]] || fail "the service manager did not start"

setting() { sed -n "s/^$1=//p" "$unit"; }
# A broker that is not there (nothing listens on the discard port): the
# gateway is ready all the same, and keeps trying it.
port=9
systemd-run --user --quiet --unit="$service" -p Type="$(setting Type)" -p NotifyAccess="$(setting NotifyAccess)" \
  -p Restart="$(setting Restart)" -p RestartSec=1 -p WatchdogSec=2 -p LimitCORE=0 \
  -p StandardError="append:$scratch/zarnd.log" \
  "$zarnd" --site watchdog --device /dev/null --broker "mqtt://127.0.0.1:$port" --state-dir "$scratch/state" ||
  fail "systemd-run could not start zarnd"
show() { systemctl --user show -p "$1" --value "$service"; }
[[ $(show ActiveState) == active ]] || fail "zarnd is not active after its start: $(show ActiveState)"
first=$(show MainPID)

sleep 5 # two and a half watchdog periods: the heartbeat must keep it running
[[ $(show MainPID) == "$first" && $(show NRestarts) == 0 ]] ||
  fail "zarnd was restarted although it was beating (pid $first, now $(show MainPID))"

kill -STOP "$first"
stopped=$EPOCHREALTIME
# Between the kill and the restart (RestartSec=1) the unit's Result says why it ended.
results=()
for _ in $(seq 150); do
  results+=("$(show Result)")
  now=$(show MainPID)
  [[ $now != "$first" && $now != 0 && $(show ActiveState) == active ]] && break
  sleep 0.1
done
[[ $now != "$first" && $now != 0 ]] || fail "zarnd $first, stopped with SIGSTOP, was not restarted within 15 s"
took=$(awk "BEGIN { printf \"%.1f\", $EPOCHREALTIME - $stopped }")
[[ " ${results[*]} " == *" watchdog "* ]] || fail "zarnd was restarted, but not by the watchdog: ${results[*]}"
[[ $(show NRestarts) == 1 ]] || fail "NRestarts is $(show NRestarts), not 1"
echo "zarnd $first stopped with SIGSTOP: Result=watchdog, and systemd started it again as $now after ${took} s (NRestarts=1)"
