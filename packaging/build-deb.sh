#!/usr/bin/env bash
# Builds the Debian package balo-signs from a build tree (default build/),
# configuring and building it first as needed, and prints the package's path.
#   packaging/build-deb.sh [build-dir]
# The binaries are stripped into the package (CPACK_STRIP_FILES); the build's own
# copies keep their debug information.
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
# A package left from an earlier version must not be taken for this one.
rm -f "$dir"/balo-signs_*.deb
(cd "$dir" && quiet cpack -G DEB)
realpath "$dir"/balo-signs_*.deb
