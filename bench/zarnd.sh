#!/usr/bin/env bash
# zarnd timings with the real 300 ms pause: commands per second through the
# broker to the line, publish to last byte on an idle line, and the journal's
# own cost; each with the journal on the disk and on tmpfs (no sync cost).
# The same burst with two signs watched every 5 s, and the time from publishing a
# send to its confirmed result (the send read back) against its floor.
#   bench/zarnd.sh [rate-count] [latency-count] [journal-count] [confirm-count]    (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
export BALO_BIN_DIR=$PWD/build/bin
bin=build/bin/bench_zarnd
"$bin" rate "${1:-100}"
"$bin" rate "${1:-100}" watch
"$bin" latency "${2:-30}"
"$bin" confirm "${4:-30}"
"$bin" journal "${3:-500}"
