#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal build,
# once more with AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzzer
# briefly. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

build_and_test() {  # build dir, extra cmake arguments...
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $dir: tests"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

start=$SECONDS
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [[ "${BALO_SKIP_SANITIZERS:-}" != 1 ]]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DBALO_SANITIZE=ON -DCMAKE_CXX_FLAGS=-O1
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
fi

if [[ -x fuzz/run.sh && "${BALO_SKIP_FUZZ:-}" != 1 ]]; then
  echo "== fuzzers, a few seconds each"
  fuzz/run.sh 5
fi
echo "test.sh done in $((SECONDS - start)) s"
