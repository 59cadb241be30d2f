#!/usr/bin/env bash
# The board over a demo chain (./run.sh --board): a mosquitto with passwords and
# an ACL, two sites ("north" and "south"), each a virtual sign with its zarnd,
# and zarnboard in front of them. Prints the address to open; Ctrl-C ends it all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
testing=(); [[ -f build/CMakeCache.txt ]] || testing=(-DBUILD_TESTING=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${testing[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target programs

demo=${BALO_BOARD_DEMO_DIR:-$PWD/build/board-demo}
broker_port=${BALO_BOARD_BROKER_PORT:-18830}
board_port=${BALO_BOARD_PORT:-8080}
rm -rf "$demo"
mkdir -p "$demo/config/balo" "$demo/state-north" "$demo/state-south"
# The virtual signs show their windows when there is a display.
[[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]] && export QT_QPA_PLATFORM=offscreen

pids=()
cleanup() {
  # A gateway started again by hand is not a child of this script: its pid file names it.
  for file in "$demo"/zarnd-*.pid; do [[ -f $file ]] && kill "$(cat "$file")" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

wait_for() {  # what, command...
  local what=$1; shift
  for _ in $(seq 100); do "$@" 2>/dev/null && return 0; sleep 0.1; done
  echo "board demo: $what did not come up" >&2
  exit 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

: >"$demo/passwd"
for user in office north-office north south recorder; do mosquitto_passwd -b "$demo/passwd" "$user" "$user-demo"; done
# The ACL the package ships: the office commands and reads, north's manager
# only north and without forcing, each gateway its own topics, the board's
# recorder everything for the history.
cp zarnd/app/balo.acl "$demo/acl"
chmod 600 "$demo/passwd" "$demo/acl"
cat >"$demo/mosquitto.conf" <<CONF
user $(id -un)
listener $broker_port 127.0.0.1
allow_anonymous false
password_file $demo/passwd
acl_file $demo/acl
CONF
/usr/sbin/mosquitto -c "$demo/mosquitto.conf" >"$demo/mosquitto.log" 2>&1 &
pids+=($!)
wait_for "the broker on port $broker_port" port_open "$broker_port"

site=0
for name in north south; do
  site=$((site + 1))
  # Fuel price poles: two lines of 8.888, values that fit them.
  XDG_CONFIG_HOME=$demo/config build/bin/VirtualSign --id "$site" --com "$site" \
    --formats "8.888,8.888" --values "1.23$site,1.45$site" >"$demo/sign-$name.log" 2>&1 &
  pids+=($!)
  wait_for "the virtual sign of $name" test -e "$demo/config/balo/COM$site"
  (umask 077; echo "$name-demo" >"$demo/$name.password")
  # The gateway's own start script, so that it can be stopped and started again
  # by hand while the demo runs; its pid file lets the demo end it either way.
  cat >"$demo/zarnd-$name.sh" <<SCRIPT
#!/usr/bin/env bash
# $name's gateway in the board demo: "bash $demo/zarnd-$name.sh &" starts it (again).
echo \$\$ >"$demo/zarnd-$name.pid"
cd "$PWD"
XDG_CONFIG_HOME="$demo/config" XDG_STATE_HOME="$demo/state-$name" exec build/bin/zarnd --site "$name" \\
  --broker "mqtt://127.0.0.1:$broker_port" --username "$name" --password-file "$demo/$name.password" \\
  --ids "$site" --port "$site" --speed 9600 >>"$demo/zarnd-$name.log" 2>&1
SCRIPT
  bash "$demo/zarnd-$name.sh" &
  pids+=($!)
  wait_for "the gateway of $name" grep -q "broker: connected" "$demo/zarnd-$name.log"
  # The gateway reads its sign once, so the board has its values to show.
  mosquitto_pub -p "$broker_port" -u office -P office-demo -q 1 -t "balo/$name/sign/$site/cmd" \
    -m '{"op":"fetch","request_id":"demo-fetch"}'
done

# The history goes where the board keeps it by default ($XDG_STATE_HOME/balo/history.db), here the demo's.
(umask 077; echo recorder-demo >"$demo/recorder.password")
XDG_STATE_HOME=$demo/state-board build/bin/zarnboard --listen "127.0.0.1:$board_port" \
  --broker "mqtt://127.0.0.1:$broker_port" --recorder-user recorder --recorder-password-file "$demo/recorder.password" \
  >"$demo/zarnboard.log" 2>&1 &
pids+=($!)
wait_for "the board on port $board_port (see $demo/zarnboard.log)" port_open "$board_port"

cat <<TEXT

The board: http://127.0.0.1:$board_port/
Sign in as office / office-demo (every site, forcing too), or north-office /
north-office-demo (north only, no forcing).
One site's gateway (north's here; south's alike):
  stop it:         kill \$(cat $demo/zarnd-north.pid)     (the board marks north offline)
  start it again:  bash $demo/zarnd-north.sh &
Ports: the board BALO_BOARD_PORT=$board_port, the broker BALO_BOARD_BROKER_PORT=$broker_port
(set them to run the demo beside another). Logs are in $demo; the history in
$demo/state-board/balo/history.db.
Ctrl-C ends the demo.
TEXT
wait
