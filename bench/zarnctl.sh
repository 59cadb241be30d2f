#!/usr/bin/env bash
# zarnctl send, process start to the last byte on the line (build first).
#   bench/zarnctl.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build/bin/bench_zarnctl "${1:-20}"
