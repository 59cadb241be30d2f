#!/usr/bin/env bash
# Soak test: the console against the VirtualSign program for [jobs] mixed jobs
# (default 300), with the shipped 300 ms send pause and 250 ms job timer; every
# message is checked on the line, and memory and open files are reported.
#   bench/soak.sh [jobs]        (build first: cmake --build <dir> --target bench_soak)
#   BUILD_DIR=build-soak SOAK_PAUSE=50 SOAK_TICK=50 bench/soak.sh 1000   for a faster run
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-300}
bin=${BUILD_DIR:-build}/bin
export QT_QPA_PLATFORM=offscreen
exec timeout --kill-after=10 600 "$bin/bench_soak" --jobs "$jobs" \
  --pause "${SOAK_PAUSE:-300}" --tick "${SOAK_TICK:-250}"
