#!/usr/bin/env bash
# Checks the Debian package end to end: builds it from a build tree (default
# build/), lists it, runs lintian (an error fails), unpacks it into a scratch
# root and starts the programs from there, with no help from the build tree.
#   packaging/check-deb.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-deb: $*" >&2; exit 1; }

deb=$(packaging/build-deb.sh "$dir")
echo "== $(basename "$deb")"
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb" | awk '{print $1, $NF}'

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

root=$scratch/root
dpkg -x "$deb" "$root"
desktop-file-validate "$root"/usr/share/applications/*.desktop || fail "a desktop entry is invalid"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >/dev/null ||
  fail "the AppStream metadata is invalid"

# From the unpacked tree only: no library path, no settings of whoever runs this.
unset LD_LIBRARY_PATH
export XDG_CONFIG_HOME=$scratch/config XDG_STATE_HOME=$scratch/state HOME=$scratch

if [[ -e "$root/usr/bin/zarnctl" ]]; then
  "$root/usr/bin/zarnctl" --help >/dev/null || fail "zarnctl --help failed"
  echo "zarnctl --help: ok"
else
  echo "zarnctl --help: SKIPPED, the package holds no zarnctl yet"
fi
"$root/usr/sbin/zarnboard" --help >/dev/null || fail "zarnboard --help failed"
echo "zarnboard --help: ok"

# ZARN's first window is the modal Sign ID dialog, which waits for an answer.
# Qt's painting log shows when the dialog is flushed to the (offscreen) screen;
# ZARN must then still be running, and is ended here.
QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="qt.widgets.painting=true" \
  "$root/usr/bin/ZARN" >"$scratch/zarn.log" 2>&1 &
zarn=$!
for _ in $(seq 300); do
  grep -q 'Flushing .* name="frmSelID"' "$scratch/zarn.log" && break
  kill -0 "$zarn" 2>/dev/null || break
  sleep 0.1
done
if grep -q 'Flushing .* name="frmSelID"' "$scratch/zarn.log" && kill "$zarn" 2>/dev/null; then
  wait "$zarn" || true
  echo "ZARN: its Sign ID dialog came up on the offscreen platform"
else
  kill "$zarn" 2>/dev/null || true
  grep -v '^qt\.widgets\.painting' "$scratch/zarn.log" >&2 || true
  fail "ZARN did not show its Sign ID dialog"
fi
