#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal build,
# once more with AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzzer
# briefly. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# The board's browser tests drive Chromium through playwright-core, pinned by
# its package-lock.json.
echo "== board browser tests: npm ci"
(cd tests/zarnboard/browser && npm ci --no-audit --no-fund --loglevel=error)

# The tests are turned on explicitly: ./run.sh makes its build folder (the same
# build/) with them off.
build() {  # build dir, extra cmake arguments...
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_tests() {
  echo "== $1: tests"
  ctest --test-dir "$1" --output-on-failure -j"$jobs"
}

sanitized_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-asan
}

with_sanitizers=$([[ "${BALO_SKIP_SANITIZERS:-}" == 1 ]] && echo no || echo yes)

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The Debian package from the normal build: its contents, lintian, and the
# programs started from the unpacked package.
echo "== build: Debian package"
packaging/check-deb.sh build
[[ $with_sanitizers == yes ]] && build build-asan -DCMAKE_BUILD_TYPE=Debug -DBALO_SANITIZE=ON -DCMAKE_CXX_FLAGS=-O1

# A fuzz finding fails the run, but only after every test has had its say.
fuzz_status=0
if [[ -x fuzz/run.sh && "${BALO_SKIP_FUZZ:-}" != 1 ]]; then
  echo "== fuzzers, a few seconds each"
  # Each fuzzer keeps one core busy: as many at a time as there are cores.
  FUZZ_SEED=1 FUZZ_JOBS=$jobs fuzz/run.sh 5 || fuzz_status=$?
fi

run_tests build
if [[ $fuzz_status != 0 ]]; then
  [[ $with_sanitizers == yes ]] && sanitized_tests
  echo "test.sh: the fuzzers found a fault (see their table above)" >&2
  exit "$fuzz_status"
fi
# CTest's summary closes the output.
[[ $with_sanitizers == yes ]] && sanitized_tests
exit 0
