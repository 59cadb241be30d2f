#!/usr/bin/env bash
# Builds the Debian packages (balo-console, balo-gateway, balo-board and the
# transitional balo-signs) from a build tree (default build/), configuring and
# building it first as needed, and prints their paths, one a line.
#   packaging/build-deb.sh [build-dir]
# The binaries are stripped into the packages (CPACK_STRIP_FILES); the build's
# own copies keep their debug information.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

# Runs a command silently, and shows what it said only when it fails.
quiet() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

[[ -f "$dir/CMakeCache.txt" ]] || quiet cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet cmake --build "$dir" -j"$(nproc)"
# Packages left from an earlier version must not be taken for this one's.
rm -f "$dir"/balo-*.deb
(cd "$dir" && quiet cpack -G DEB)
for package in balo-console balo-gateway balo-board balo-signs; do
  realpath "$dir/$package"_*.deb
done
