#!/usr/bin/env bash
# Checks the Debian packages end to end: builds them from a build tree (default
# build/), lists them, runs lintian (an error or a warning fails), checks the
# split (each program in its package, every installed file in exactly one, the
# gateway without the desktop libraries), unpacks them into a scratch root and
# starts the programs from there, with no help from the build tree; runs the
# maintainer scripts into another root, and an upgrade from the single package
# balo-signs of before.
#   packaging/check-deb.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-deb: $*" >&2; exit 1; }

mapfile -t debs < <(packaging/build-deb.sh "$dir")
declare -A deb
for file in "${debs[@]}"; do
  deb[$(dpkg-deb --field "$file" Package)]=$file
done
packages=(balo-console balo-gateway balo-board)
for package in "${packages[@]}" balo-signs; do
  [[ -n ${deb[$package]:-} ]] || fail "no package $package was built"
  echo "== $(basename "${deb[$package]}")"
  dpkg-deb --field "${deb[$package]}"
  dpkg-deb --contents "${deb[$package]}" | awk '{print $1, $NF}'
done

echo "== lintian"
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" || fail "lintian reports errors or warnings"

# The split. Each package's own programs and files, named in its description;
# a file in two packages would make dpkg refuse the second.
echo "== the split"
files() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./|/|'; }
declare -A expected=(
  [balo-console]="/usr/bin/ZARN /usr/bin/BaloMenu /usr/bin/VirtualSign /usr/share/applications/zarn.desktop /usr/share/applications/balomenu.desktop"
  [balo-gateway]="/usr/bin/zarnctl /usr/sbin/zarnd /usr/lib/systemd/system/zarnd@.service /usr/lib/sysusers.d/zarnd.conf /usr/share/man/man5/balo-guards.5.gz"
  [balo-board]="/usr/sbin/zarnboard /usr/lib/systemd/system/zarnboard.service /usr/share/balo/prometheus/balo-alerts.yml"
)
for package in "${packages[@]}"; do
  contents=$(files "${deb[$package]}")
  description=$(dpkg-deb --field "${deb[$package]}" Description)
  for file in ${expected[$package]}; do
    grep -qxF "$file" <<<"$contents" || fail "$package does not hold $file"
    if [[ $file == */bin/* ]]; then
      grep -qw "${file##*/}" <<<"$description" || fail "the description of $package does not name ${file##*/}"
    fi
  done
  for field in Replaces Breaks; do
    [[ $(dpkg-deb --field "${deb[$package]}" "$field") == "balo-signs (<< 1.1)" ]] ||
      fail "$package does not take over from balo-signs ($field: balo-signs (<< 1.1))"
  done
  echo "$package: ${expected[$package]}"
done
# Every file that `cmake --install` installs is in exactly one package (a
# folder that names no package with balo_package() would leave its files out).
DESTDIR=$scratch/installed cmake --install "$dir" --prefix /usr >/dev/null
installed=$(cd "$scratch/installed" && find . ! -type d | sed 's|^\./|/|; s|\(/share/man/.*\)$|\1.gz|' | grep -v '^/usr/share/doc/' | sort)
packaged=$(for package in "${packages[@]}"; do files "${deb[$package]}"; done | grep -v '^/usr/share/doc/' | sort)
[[ -z $(uniq -d <<<"$packaged") ]] || fail "files in more than one package: $(uniq -d <<<"$packaged" | xargs)"
[[ $installed == "$packaged" ]] ||
  fail "the packages do not hold what cmake --install installs: $(diff <(echo "$installed") <(echo "$packaged") | grep '^[<>]' | xargs)"
echo "every installed file is in one package"

# A headless site PC: balo-gateway pulls in no Qt GUI library, neither by its
# own dependencies nor by theirs, and its programs load none. The resolver's
# answer comes from apt itself, for a machine that has nothing installed yet.
gui='libqt6gui6|libqt6widgets6'
depends=$(dpkg-deb --field "${deb[balo-gateway]}" Depends)
! grep -qE "$gui" <<<"$depends" || fail "balo-gateway depends on a Qt GUI library: $depends"
: >"$scratch/empty-status"
brought=$(apt-get install --simulate -o Dir::State::status="$scratch/empty-status" -o APT::Install-Recommends=false \
  "${deb[balo-gateway]}" 2>&1) || fail "apt cannot resolve balo-gateway: $brought"
! grep -E "^Inst ($gui) " <<<"$brought" ||
  fail "installing balo-gateway brings a Qt GUI library"
echo "balo-gateway: $(grep -c '^Inst ' <<<"$brought") packages on a bare machine, no $gui"

root=$scratch/root
for package in "${packages[@]}"; do dpkg -x "${deb[$package]}" "$root"; done
for program in usr/bin/zarnctl usr/sbin/zarnd; do
  ! LD_LIBRARY_PATH= ldd "$root/$program" | grep -E 'libQt6(Gui|Widgets)' || fail "$program loads a Qt GUI library"
done
echo "zarnctl, zarnd: no Qt GUI library loaded"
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
  for unitdir in /usr/lib/systemd/system /lib/systemd/system; do
    if [[ -d $unitdir ]]; then cp -rn "$unitdir/." "$root/usr/lib/systemd/system/" 2>/dev/null || true; fi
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
# so this system's users and units stay as they are: configure twice (an
# upgrade), then purge with enable links in place, the administrator's
# "systemctl enable" of each unit (a template by an instance), beside links
# to units of other packages that must stay.
echo "== maintainer scripts"
sysroot=$scratch/sysroot
mkdir -p "$sysroot/etc" "$sysroot/usr/lib"
cp /etc/passwd /etc/group /etc/shadow /etc/gshadow "$sysroot/etc/" 2>/dev/null || true
cp -r "$root/usr/lib/sysusers.d" "$sysroot/usr/lib/"
wants=$sysroot/etc/systemd/system/multi-user.target.wants
declare -A enabled=([balo-gateway]=zarnd@north.service:zarnd@.service [balo-board]=zarnboard.service:zarnboard.service)
for package in balo-gateway balo-board; do
  control=$scratch/control-$package
  dpkg-deb --control "${deb[$package]}" "$control"
  DPKG_ROOT=$sysroot sh -e "$control/postinst" configure >/dev/null || fail "$package: postinst configure failed"
  DPKG_ROOT=$sysroot sh -e "$control/postinst" configure 1.0 >/dev/null ||
    fail "$package: postinst configure (upgrade) failed"
  [[ -d $sysroot/etc/balo ]] || fail "$package: postinst made no /etc/balo"
  mkdir -p "$wants" "$sysroot/etc/systemd/system/timers.target.wants"
  ln -sfn "/usr/lib/systemd/system/${enabled[$package]#*:}" "$wants/${enabled[$package]%%:*}"
  ln -sfn /usr/lib/systemd/system/zarnd-other@.service "$wants/zarnd-other@north.service"
  ln -sfn /usr/lib/systemd/system/apt-daily.timer "$sysroot/etc/systemd/system/timers.target.wants/apt-daily.timer"
done
grep -q '^zarnd:[^:]*:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin$' "$sysroot/etc/passwd" ||
  fail "postinst made no system user zarnd"
grep -q '^dialout:[^:]*:[0-9]*:\(.*,\)\?zarnd\(,.*\)\?$' "$sysroot/etc/group" || fail "zarnd is not in group dialout"
for package in balo-gateway balo-board; do
  DPKG_ROOT=$sysroot sh -e "$scratch/control-$package/postrm" purge || fail "$package: postrm purge failed"
  [[ ! -L $wants/${enabled[$package]%%:*} ]] || fail "$package: purge left the enable link ${enabled[$package]%%:*}"
done
[[ -L $wants/zarnd-other@north.service && -L $sysroot/etc/systemd/system/timers.target.wants/apt-daily.timer ]] ||
  fail "a purge removed another package's enable link"
rm -r "$sysroot/etc/systemd"
[[ ! -e $sysroot/etc/balo ]] || fail "postrm purge left the empty /etc/balo"
echo "postinst: the user zarnd in dialout, /etc/balo; postrm purge: the enable links of the package's units and /etc/balo gone"

# An upgrade from the single package balo-signs of before, which held every
# file the three hold now: dpkg into a root of its own, as apt would run it
# given the transitional balo-signs. Each file changes hands, none is lost.
echo "== upgrade from balo-signs 1.0"
old=$scratch/old
mkdir -p "$old/DEBIAN"
for package in "${packages[@]}"; do dpkg -x "${deb[$package]}" "$old"; done
rm -rf "$old/usr/share/doc"/balo-* && mkdir -p "$old/usr/share/doc/balo-signs"
printf 'Package: balo-signs\nVersion: 1.0\nArchitecture: %s\nMaintainer: check-deb\nDescription: the single package of before\n' \
  "$(dpkg --print-architecture)" >"$old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$old" "$scratch/balo-signs_1.0.deb" >/dev/null
dpkgroot=$scratch/dpkgroot
mkdir -p "$dpkgroot/var/lib/dpkg/updates" "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/etc" "$dpkgroot/usr/lib"
touch "$dpkgroot/var/lib/dpkg/status" "$dpkgroot/var/lib/dpkg/available"
cp /etc/passwd /etc/group /etc/shadow /etc/gshadow "$dpkgroot/etc/" 2>/dev/null || true
indpkgroot() { dpkg --root="$dpkgroot" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
indpkgroot -i "$scratch/balo-signs_1.0.deb" >/dev/null || fail "the old balo-signs does not install"
# The three unpacked before the transitional balo-signs 1.1, one order apt
# may choose: each takes its files over from balo-signs 1.0 (Replaces; without
# it dpkg refuses to overwrite them), which its Breaks deconfigures meanwhile.
indpkgroot --auto-deconfigure -i "${deb[balo-console]}" "${deb[balo-gateway]}" "${deb[balo-board]}" \
  "${deb[balo-signs]}" >"$scratch/upgrade.log" 2>&1 ||
  { grep -v 'depends on\|is not installed\|however:' "$scratch/upgrade.log" >&2; fail "the upgrade from balo-signs 1.0 failed"; }
for package in "${packages[@]}" balo-signs; do
  [[ $(dpkg-query --root="$dpkgroot" -W -f='${Status} ${Version}' "$package") == "install ok installed 1.1" ]] ||
    fail "after the upgrade, $package is not installed at 1.1"
done
for package in "${packages[@]}"; do
  for file in ${expected[$package]}; do
    [[ $(dpkg-query --root="$dpkgroot" -S "$file" 2>/dev/null | cut -d: -f1) == "$package" ]] ||
      fail "after the upgrade, $file does not belong to $package alone"
    [[ -e $dpkgroot$file ]] || fail "the upgrade lost $file"
  done
done
echo "balo-signs 1.0 -> balo-console, balo-gateway, balo-board 1.1 (and balo-signs 1.1, transitional)"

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
