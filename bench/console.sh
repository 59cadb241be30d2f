#!/usr/bin/env bash
# Console timings with the real job timer and send pause, on a pseudo-terminal:
# Send click to last byte, consecutive send jobs, idle CPU.
#   bench/console.sh [idle-seconds]     (build first: ./test.sh or cmake --build build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/bench_console
"$bin" send-latency 20
"$bin" sends 100
"$bin" idle "${1:-60}"
