#!/usr/bin/env bash
# zarnd timings with the real 300 ms pause: commands per second through the
# broker to the line, and publish to last byte on an idle line.
#   bench/zarnd.sh [rate-count] [latency-count]    (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
export BALO_BIN_DIR=$PWD/build/bin
bin=build/bin/bench_zarnd
"$bin" rate "${1:-100}"
"$bin" latency "${2:-30}"
