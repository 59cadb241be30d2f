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

# The systemd units, checked in the unpacked tree as systemd would load them
# (systemd-analyze --root; no running systemd is needed): the host's own units
# (targets and the like) are copied beside them, and every program an Exec*=
# line names, and every man page a Documentation= line names, must be in the
# package. A template is checked as one instance.
echo "== systemd units"
units=$(find "$root/usr/lib/systemd/system" "$root/lib/systemd/system" -name '*.service' 2>/dev/null || true)
[[ -n $units ]] || echo "no systemd units in the package"
for unit in $units; do
  name=$(basename "$unit")
  while read -r program; do
    [[ $program == /* ]] || fail "$name: $program is not an absolute path"
    [[ -x "$root$program" ]] || fail "$name: $program is not in the package"
  done < <(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\([^ ]*\).*/\1/p' "$unit")
  while read -r page; do
    ls "$root"/usr/share/man/man*/"${page%(*}".* >/dev/null 2>&1 || fail "$name: man page $page is not in the package"
  done < <(grep -o 'man:[^ ]*' "$unit" | sed 's/^man://')
done
if [[ -n $units ]]; then
  for dir in /usr/lib/systemd/system /lib/systemd/system; do
    if [[ -d $dir ]]; then cp -rn "$dir/." "$root/usr/lib/systemd/system/" 2>/dev/null || true; fi
  done
  for unit in $units; do
    name=$(basename "$unit")
    instance=${name/@./@check.}
    # It passes a unit with unknown keys or bad values, saying so: anything it says fails.
    said=$(systemd-analyze --root="$root" --man=no verify "$instance" 2>&1) &&
      [[ -z $said ]] || fail "systemd-analyze verify $name: $said"
    echo "$name: verified"
  done
  # How exposed each unit may be, as systemd-analyze security scores it (ten
  # times its exposure, 0 to 100): zarnd@ under 2.0, zarnboard under 1.5. A
  # unit that is not listed here fails, so a new one gets its bound when it
  # is added, in whichever package it comes.
  declare -A max_exposure=([zarnd@.service]=19 [zarnboard.service]=14)
  for unit in $units; do
    name=$(basename "$unit")
    instance=${name/@./@check.}
    [[ -n ${max_exposure[$name]:-} ]] || fail "$name: no exposure bound in check-deb.sh"
    score=$(systemd-analyze security --offline=true --root="$root" --no-pager "$instance" 2>&1 | grep -o 'Overall exposure level for [^:]*: [0-9.]*' || true)
    systemd-analyze security --offline=true --root="$root" --threshold="${max_exposure[$name]}" --no-pager \
      "$instance" >/dev/null 2>&1 || fail "$name: exposure over ${max_exposure[$name]}/10: ${score:-no score}"
    echo "$name: ${score##* } exposure, at most $((max_exposure[$name] / 10)).$((max_exposure[$name] % 10))"
  done
fi

# The maintainer scripts, run as dpkg runs them into another root (DPKG_ROOT),
# so this system's users stay as they are: configure twice (an upgrade), then purge.
echo "== maintainer scripts"
control=$scratch/control
dpkg-deb --control "$deb" "$control"
sysroot=$scratch/sysroot
mkdir -p "$sysroot/etc" "$sysroot/usr/lib"
cp /etc/passwd /etc/group /etc/shadow /etc/gshadow "$sysroot/etc/" 2>/dev/null || true
cp -r "$root/usr/lib/sysusers.d" "$sysroot/usr/lib/"
DPKG_ROOT=$sysroot sh -e "$control/postinst" configure >/dev/null || fail "postinst configure failed"
DPKG_ROOT=$sysroot sh -e "$control/postinst" configure 1.0 >/dev/null || fail "postinst configure (upgrade) failed"
grep -q '^zarnd:[^:]*:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin$' "$sysroot/etc/passwd" ||
  fail "postinst made no system user zarnd"
grep -q '^dialout:[^:]*:[0-9]*:\(.*,\)\?zarnd\(,.*\)\?$' "$sysroot/etc/group" || fail "zarnd is not in group dialout"
[[ -d $sysroot/etc/balo ]] || fail "postinst made no /etc/balo"
DPKG_ROOT=$sysroot sh -e "$control/postrm" purge || fail "postrm purge failed"
[[ ! -e $sysroot/etc/balo ]] || fail "postrm purge left the empty /etc/balo"
echo "postinst: the user zarnd in dialout, /etc/balo; postrm purge: /etc/balo gone"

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

"$root/usr/sbin/zarnd" --help >/dev/null || fail "zarnd --help failed"
echo "zarnd --help: ok"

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
